#pragma once
// The "qv-treasury" thread that steps every pool once a second, the venue transfer port a
// pool talks to, its 192-byte journal record, and the balance source over the engine's
// status block.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quovix/core/engine_status.hpp"
#include "quovix/core/treasury.hpp"

namespace quovix {
class IEngineRunner;
class MsgRing;
namespace venues {
class Venue;
}
}  // namespace quovix

namespace quovix::live {

inline constexpr uint32_t kTreasuryRecordBytes = 192;
inline constexpr uint8_t kTreasuryRecordCommand = 14;

// One treasury event on the treasury ring, little-endian, 192 bytes:
//    0 length (192)   4 type 13   5 version 1   6 primary's venue   7 flags 0
//    8 instrument (none)   40 wall-clock ns   64 command 14   65 kind   66 state (4: none)
//   67 from   68 to (255: no request)   72 amount   80 asset (8)   88 its length
//   89 id (31)   120 its length   121 venue's transfer id (23)   144 its length
// Texts are cut to their field; the rest is zero.
struct TreasuryJournalRecord {
  uint32_t length;
  uint8_t type;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint8_t zero0[28];
  int64_t time_ns;
  uint8_t zero1[16];
  uint8_t command;
  uint8_t kind;
  uint8_t state;
  uint8_t from;
  uint8_t to;
  uint8_t zero2[3];
  int64_t amount;
  char asset[8];
  uint8_t asset_len;
  char id[31];
  uint8_t id_len;
  char venue_id[23];
  uint8_t venue_id_len;
  uint8_t zero3[47];
};
static_assert(sizeof(TreasuryJournalRecord) == kTreasuryRecordBytes);
static_assert(offsetof(TreasuryJournalRecord, instrument) == 8 &&
              offsetof(TreasuryJournalRecord, time_ns) == 40);
static_assert(offsetof(TreasuryJournalRecord, command) == 64 &&
              offsetof(TreasuryJournalRecord, to) == 68 &&
              offsetof(TreasuryJournalRecord, amount) == 72);
static_assert(offsetof(TreasuryJournalRecord, asset) == 80 &&
              offsetof(TreasuryJournalRecord, asset_len) == 88 &&
              offsetof(TreasuryJournalRecord, id) == 89);
static_assert(offsetof(TreasuryJournalRecord, id_len) == 120 &&
              offsetof(TreasuryJournalRecord, venue_id) == 121 &&
              offsetof(TreasuryJournalRecord, venue_id_len) == 144);

// Sums over all pools; the 72 bytes from pools to errors are the status file's block.
struct TreasuryStats {
  uint32_t seq = 0;
  uint32_t pools = 0;
  uint32_t in_flight = 0;
  uint64_t planned = 0;
  uint64_t dry_run_plans = 0;
  uint64_t sent = 0;
  uint64_t done = 0;
  uint64_t failed = 0;
  uint64_t timed_out = 0;
  uint64_t limited = 0;
  uint64_t errors = 0;
};

// Fills out (192 bytes) for one journal entry; time is the record's wall-clock time.
void fill_treasury_record(uint8_t* out, VenueId primary, const TreasuryJournalEntry& entry,
                          int64_t time_ns) noexcept;

class LiveTreasuryPort final : public TreasuryPort {
 public:
  VenueId primary;
  std::function<venues::Venue*(VenueId)> venue_of;
  std::function<void(VenueId)> balance_refresh;
  MsgRing* ring = nullptr;  // the session's; null: no journal
  std::function<void()> notify;
  uint64_t dropped = 0;

  TransferResult submit(const TransferRequest& request) override;
  TransferResult query(const TransferRequest& request) override;
  void request_balances(VenueId account) override;
  void journal(const TreasuryJournalEntry& entry) override;
  bool find_connector(const TransferRequest& request, TransferRequest& copy,
                      std::string& error) const;
};

// Appends a TreasuryBalance per non-account-level row of the engine's balance table.
void collect_treasury_balances(const IEngineRunner& runner, std::vector<TreasuryBalance>& out);
// The same over a copied block.
void collect_treasury_balances(const EngineStatus& status, std::vector<TreasuryBalance>& out);

class alignas(64) TreasuryThread {
 public:
  struct Pool {
    std::unique_ptr<Treasury> treasury;
    std::unique_ptr<TreasuryPort> port;
  };
  using BalanceSource = std::function<void(std::vector<TreasuryBalance>&)>;
  using Clock = std::function<int64_t()>;

  // An empty clock is CLOCK_REALTIME: the ledger's times outlive the process and are
  // compared with the venues' balance times.
  TreasuryThread(std::vector<Pool> pools, BalanceSource balances, Clock clock);
  ~TreasuryThread();
  TreasuryThread(const TreasuryThread&) = delete;
  TreasuryThread& operator=(const TreasuryThread&) = delete;

  void start();
  void request_stop();
  // Joins a started thread.
  void join();
  TreasuryStats read_stats() const noexcept;
  // One pass's pool steps and publication, on the caller's thread (what the loop runs).
  void run_pass();

 private:
  void loop();
  void publish() noexcept;

  std::vector<Pool> pools_;
  BalanceSource source_;
  Clock clock_;
  std::vector<TreasuryBalance> balances_;
  alignas(64) TreasuryStats stats_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> stop_seen_{false};
  std::thread thread_;
};

}  // namespace quovix::live
