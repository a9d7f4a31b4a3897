// The treasury planner: balances against weights, pairing of receivers and givers, the
// limiter, dry run, sending, and the booking of a transfer's final outcome.

#include <algorithm>
#include <array>
#include <cmath>

#include "quovix/core/treasury.hpp"
#include "quovix/log/logger.hpp"

namespace quovix {

namespace {

constexpr int64_t kHourNs = 3'600'000'000'000;
constexpr std::size_t kMaxPlanned = 8;
constexpr std::size_t kMaxRows = 8;

struct Planned {
  int from = 0;  // account indexes
  int to = 0;
  int64_t amount = 0;
};

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void append_base36(std::string& out, uint64_t v, std::size_t min_digits) {
  char buf[16];
  std::size_t n = 0;
  do {
    const auto d = static_cast<unsigned>(v % 36);
    buf[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    v /= 36;
  } while (v != 0);
  for (std::size_t k = n; k < min_digits; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

std::string_view to_string(TreasuryJournalKind kind) noexcept {
  switch (kind) {
    case TreasuryJournalKind::planned:
      return "planned";
    case TreasuryJournalKind::sent:
      return "sent";
    case TreasuryJournalKind::done:
      return "done";
    case TreasuryJournalKind::failed:
      return "failed";
    case TreasuryJournalKind::timed_out:
      return "timed_out";
  }
  return "?";
}

std::string make_transfer_id(uint8_t primary, int64_t requested_ms, uint64_t seq) {
  std::string id = "qv";
  append_base36(id, primary, 1);
  append_base36(id, requested_ms > 0 ? static_cast<uint64_t>(requested_ms) : 0, 9);
  append_base36(id, seq, 1);
  return id;
}

bool Treasury::asset_matches(std::string_view other) const noexcept {
  if (other.size() != asset.size()) return false;
  for (std::size_t i = 0; i < other.size(); ++i) {
    if (ascii_lower(other[i]) != ascii_lower(asset[i])) return false;
  }
  return true;
}

void Treasury::plan(int64_t now, std::span<const TreasuryBalance> balances, TreasuryPort& port) {
  const int count = std::min<int>(accounts.count, kMaxVenueSlots);
  std::array<const TreasuryBalance*, kMaxRows> kept{};
  std::size_t n_kept = 0;
  for (const TreasuryBalance& b : balances) {
    if (n_kept == kMaxRows) break;
    if (asset_matches(b.asset_view()) && account_index(b.balance_venue) >= 0) kept[n_kept++] = &b;
  }
  if (count < 2) return;

  std::array<const TreasuryBalance*, kMaxVenueSlots> row{};
  for (std::size_t i = 0; i < n_kept; ++i) {
    if (!kept[i]->balance_valid) return;
    row[static_cast<std::size_t>(account_index(kept[i]->balance_venue))] = kept[i];
  }
  double w_sum = 0;
  int64_t total = 0;
  for (int k = 0; k < count; ++k) {
    if (row[k] == nullptr) return;
    w_sum += std::max(weights[k], 0.0);
    total += row[k]->free;
  }
  if (!(w_sum > 0)) return;

  const double t = std::clamp(threshold, 0.0, 1.0);
  std::array<int64_t, kMaxVenueSlots> need{};
  for (int k = 0; k < count; ++k) {
    const auto target = static_cast<int64_t>(
        std::floor(std::max(weights[k], 0.0) / w_sum * static_cast<double>(total)));
    const int64_t goal = std::max(target, min_free[k]);
    const int64_t low = std::max(
        static_cast<int64_t>(std::floor(static_cast<double>(target) * (1.0 - t))), min_free[k]);
    const int64_t free = row[k]->free;
    if (free < low) {
      need[k] = goal - free;
    } else if (free > goal) {
      int64_t surplus = free - goal;
      if (row[k]->transferable >= 0) surplus = std::min(surplus, row[k]->transferable);
      need[k] = -surplus;
    }
  }

  std::array<int, kMaxVenueSlots> receivers{};
  std::array<int, kMaxVenueSlots> givers{};
  for (int k = 0; k < count; ++k) receivers[k] = givers[k] = k;
  std::stable_sort(receivers.begin(), receivers.begin() + count,
                   [&](int a, int b) { return need[a] > need[b]; });
  std::stable_sort(givers.begin(), givers.begin() + count,
                   [&](int a, int b) { return need[a] < need[b]; });

  std::array<Planned, kMaxPlanned> plans{};
  std::size_t n_plans = 0;
  for (int ri = 0; ri < count; ++ri) {
    const int r = receivers[ri];
    if (need[r] <= 0) break;
    for (int gi = 0; gi < count && need[r] > 0; ++gi) {
      const int g = givers[gi];
      if (g == r || need[g] >= 0) continue;
      int64_t amount = std::min(need[r], -need[g]);
      if (max_amount > 0) amount = std::min(amount, max_amount);
      if (step > 1) amount -= amount % step;
      if (amount <= 0 || amount < min_amount) continue;
      if (n_plans == kMaxPlanned) break;
      plans[n_plans++] = {g, r, amount};
      need[r] -= amount;
      need[g] += amount;
    }
  }
  if (n_plans == 0) return;

  const Planned& first = plans[0];
  TransferRequest request;
  request.from = VenueId(accounts.venue[first.from]);
  request.to = VenueId(accounts.venue[first.to]);
  request.asset = asset;
  request.amount = first.amount;
  request.requested_ms = now / 1'000'000;
  const std::string_view from_name = account_names[first.from];
  const std::string_view to_name = account_names[first.to];

  if (dry_run) {
    if (has_last_dry_run && last_dry_run.from == request.from && last_dry_run.to == request.to &&
        last_dry_run.amount == request.amount && now - last_dry_run_ns < min_interval_ns) {
      return;
    }
    last_dry_run = {request.from, request.to, request.amount};
    has_last_dry_run = true;
    last_dry_run_ns = now;
    ++planned;
    ++dry_run_plans;
    request.id = "dry-run";
    QUOVIX_LOG_INFO("[treasury {}] dry run: would transfer {} {} {} -> {} ({} transfer(s) planned)",
                    pool_name(), LogAmount{request.amount}, asset, from_name, to_name, n_plans);
    port.journal({TreasuryJournalKind::planned, &request, nullptr});
    return;
  }

  ++planned;
  while (!ledger.sent.empty() && ledger.sent.front() < now - (kHourNs - 1)) ledger.sent.pop_front();
  const char* reason = nullptr;
  if (now < ledger.cooldown_until) {
    reason = "cooldown_s";
  } else if (ledger.last_sent != 0 && now - ledger.last_sent < min_interval_ns) {
    reason = "min_interval_s";
  } else if (max_per_hour != 0 && static_cast<int64_t>(ledger.sent.size()) >= max_per_hour) {
    reason = "max_per_hour";
  }
  if (reason != nullptr) {
    ++limited;
    QUOVIX_LOG_DEBUG("[treasury {}] transfer of {} {} {} -> {} held back ({})", pool_name(),
                     LogAmount{request.amount}, asset, from_name, to_name, reason);
    return;
  }

  ++ledger.seq;
  request.id = make_transfer_id(accounts.venue[0], request.requested_ms, ledger.seq);
  const int64_t last_sent_before = ledger.last_sent;
  LedgerTransfer entry;
  entry.request = request;
  entry.phase = TransferPhase::created;
  entry.created_ns = now;
  entry.next_query_ns = now + interval_ns;
  ledger.transfers.push_back(std::move(entry));
  ledger.last_sent = now;
  ledger.sent.push_back(now);
  if (!save_ledger()) {
    // Unrecorded, the transfer could be executed and then forgotten by a restart: do not
    // send it. The id stays used; a later pass plans again.
    ledger.transfers.pop_back();
    ledger.sent.pop_back();
    ledger.last_sent = last_sent_before;
    in_flight = static_cast<uint32_t>(ledger.transfers.size());
    QUOVIX_LOG_ERROR("[treasury {}] transfer {} not sent: the ledger cannot be written",
                     pool_name(), request.id);
    return;
  }
  ++sent_count;
  QUOVIX_LOG_INFO("[treasury {}] transfer {}: {} {} {} -> {}", pool_name(), request.id,
                  LogAmount{request.amount}, asset, from_name, to_name);

  const TransferResult result = port.submit(request);
  port.journal({TreasuryJournalKind::sent, &request, &result});
  const std::size_t last = ledger.transfers.size() - 1;
  switch (result.state) {
    case TransferState::pending:
      ledger.transfers[last].phase = TransferPhase::submitted;
      save_ledger();
      break;
    case TransferState::done:
    case TransferState::failed:
      settle(last, result.state, result, now, port);
      break;
    case TransferState::not_found:
    case TransferState::unknown:
      ++errors;
      ledger.transfers[last].phase = TransferPhase::unknown;
      QUOVIX_LOG_WARN("[treasury {}] transfer {}: no answer ({}); asking for its state",
                      pool_name(), request.id, result.detail);
      save_ledger();
      break;
    default:
      save_ledger();
      break;
  }
}

void Treasury::settle(std::size_t index, TransferState state, const TransferResult& result,
                      int64_t now, TreasuryPort& port) {
  if (index >= ledger.transfers.size()) return;
  const TransferRequest request = std::move(ledger.transfers[index].request);
  ledger.transfers.erase(ledger.transfers.begin() + static_cast<std::ptrdiff_t>(index));
  const std::string_view from_name = account_name(request.from);
  const std::string_view to_name = account_name(request.to);
  if (state == TransferState::done) {
    ++done;
    awaiting_settle = true;
    settle_from = request.from;
    settle_to = request.to;
    settle_since_ns = now;
    const bool has_vid = !result.venue_id.empty();
    QUOVIX_LOG_INFO("[treasury {}] transfer {} done: {} {} {} -> {}{}{}", pool_name(), request.id,
                    LogAmount{request.amount}, request.asset, from_name, to_name,
                    has_vid ? " venue id " : "", result.venue_id);
    port.request_balances(request.from);
    port.request_balances(request.to);
    save_ledger();
    port.journal({TreasuryJournalKind::done, &request, &result});
    return;
  }
  ++failed;
  ledger.cooldown_until = now + cooldown_ns;
  QUOVIX_LOG_WARN("[treasury {}] transfer {} failed: {} {} {} -> {}: {}; cooling down {} s",
                  pool_name(), request.id, LogAmount{request.amount}, request.asset, from_name,
                  to_name, result.detail, cooldown_ns / 1'000'000'000);
  save_ledger();
  port.journal({TreasuryJournalKind::failed, &request, &result});
}

}  // namespace quovix
