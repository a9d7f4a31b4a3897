/*
 * Gives a test both ends of a Treasury: rows made by bal() go into plan(), and what the pool does
 * with them comes back through RecordingPort. Answers must be queued before the call, because
 * submit() takes the next one while plan() is running; the recorded vectors are read afterwards.
 * Amounts count in 1e-8 units and times in nanoseconds, so tests write them as multiples of kUnit
 * and kSec.
 */
#pragma once
// Treasury test helpers: a pool built by hand, balance rows, and a port that records
// every call and answers from a script.

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "quovix/core/treasury.hpp"

namespace quovix::test {

// Accounts named "a", "b", ... on the given venue ids; the first is the primary.
inline Treasury make_pool(std::initializer_list<uint8_t> venues, std::string asset = "USDT") {
  TreasurySettings s;
  s.enabled = true;
  s.asset = std::move(asset);
  for (uint8_t v : venues) {
    // Name and venue must land on the same index, so count is read here and raised only in the
    // next statement.
    s.account_names[s.accounts.count] = std::string(1, static_cast<char>('a' + s.accounts.count));
    s.accounts.venue[s.accounts.count++] = v;
  }
  return Treasury(std::move(s));
}

inline TreasuryBalance bal(uint8_t venue, const char* asset, int64_t free, bool valid = true,
                           int64_t transferable = -1, int64_t updated_ns = 0) {
  TreasuryBalance b;
  b.balance_venue = VenueId(venue);
  // The length travels beside the characters, and the terminating zero is not copied.
  b.asset_len = static_cast<uint8_t>(std::strlen(asset));
  std::memcpy(b.asset, asset, b.asset_len);
  b.free = free;
  b.balance_valid = valid;
  b.transferable = transferable;
  b.updated_ns = updated_ns;
  return b;
}

inline constexpr int64_t kUnit = 100'000'000;  // one asset unit in 1e-8
inline constexpr int64_t kSec = 1'000'000'000;

// Holds by value what a journal entry only points to, so a test can read it after the call has
// returned. The two flags keep an absent part apart from an empty one.
struct JournalCopy {
  TreasuryJournalKind kind = TreasuryJournalKind::planned;
  bool has_request = false;
  bool has_result = false;
  TransferRequest request;
  TransferResult result;
};

class RecordingPort : public TreasuryPort {
 public:
  std::vector<TransferRequest> submits;
  std::vector<TransferRequest> queries;
  std::vector<uint8_t> balance_requests;
  std::vector<JournalCopy> journals;
  std::deque<TransferResult> submit_answers;  // empty: pending
  std::deque<TransferResult> query_answers;   // empty: pending

  TransferResult submit(const TransferRequest& r) override {
    submits.push_back(r);
    return next(submit_answers);
  }
  TransferResult query(const TransferRequest& r) override {
    queries.push_back(r);
    return next(query_answers);
  }
  void request_balances(VenueId account) override { balance_requests.push_back(account.get()); }
  void journal(const TreasuryJournalEntry& e) override {
    JournalCopy c;
    c.kind = e.kind;
    if (e.request != nullptr) c.has_request = true, c.request = *e.request;
    if (e.result != nullptr) c.has_result = true, c.result = *e.result;
    journals.push_back(std::move(c));
  }

 private:
  // Uses up one scripted answer per call, oldest first. Once the script runs out, calls are
  // answered pending, which leaves a transfer open.
  static TransferResult next(std::deque<TransferResult>& q) {
    if (q.empty()) return TransferResult{TransferState::pending, "", ""};
    TransferResult r = q.front();
    q.pop_front();
    return r;
  }
};

// Takes detail before the venue id, the reverse of the order in TransferResult, since most callers
// give only a detail.
inline TransferResult answer(TransferState s, std::string detail = "", std::string vid = "") {
  return TransferResult{s, std::move(vid), std::move(detail)};
}

}  // namespace quovix::test
