#include "quovix/venues/venue.hpp"

#include "quovix/config/instrument_table.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay_scheduler.hpp"

namespace quovix::venues {

Venue::Venue() noexcept : rate_status_(empty_rate_status()) {}

Venue::~Venue() = default;

VenueOutcome<std::vector<FeeRow>> Venue::fetch_fees(InstrumentTable&) { return {}; }

bool Venue::start_refused() const noexcept { return false; }

bool Venue::request_private_channels() { return false; }

void Venue::open_private_channels() {}

void Venue::poll() {}

bool Venue::replay_fills(int64_t) { return false; }

void Venue::seed_replay(int64_t, std::vector<std::string>) {}

void Venue::set_resume_marks(std::vector<ResumeMark>) {}

void Venue::set_booked_trades(std::vector<BookedTrades>) {}

bool Venue::request_fill_audit(int64_t, int64_t, AuditCompletion) { return false; }

bool Venue::supports_fill_audit() const noexcept { return false; }

TransferResult Venue::submit_transfer(const TransferRequest&) {
  return TransferResult{TransferState::failed, {}, std::string(kNoTransfers)};
}

TransferResult Venue::query_transfer(const TransferRequest&) {
  return TransferResult{TransferState::unknown, {}, std::string(kNoTransfers)};
}

std::string Venue::transfer_account() const { return {}; }

void Venue::refresh_balances() {}

int64_t Venue::owed_replay_from() const noexcept {
  int64_t from = 0;
  for (const ReplaySchedulerBase* r : owed_replays_) {
    const int64_t t = r->owed_from();
    if (t > 0 && (from == 0 || t < from)) from = t;
  }
  return from;
}

void Venue::press_owed_replay() {
  for (ReplaySchedulerBase* r : owed_replays_) r->press_owed();
}

uint64_t Venue::ask_settle_round() {
  ReconcileDriver* d = settle_driver_;
  if (d == nullptr || !d->enabled()) return 0;
  // A round whose snapshot is out may have read the venue before the stop's cancels: the
  // asked one follows it. One still replaying takes the request as its own.
  const bool snapshot_out = d->in_flight();
  const uint64_t ended = d->rounds_completed() + d->rounds_failed();
  d->request(kReconcileOrdinary);
  return ended + (snapshot_out ? 2 : 1);
}

uint64_t Venue::settle_rounds_ended() const noexcept {
  const ReconcileDriver* d = settle_driver_;
  return d == nullptr ? 0 : d->rounds_completed() + d->rounds_failed();
}

RateStatus Venue::rate_status() const noexcept {
  RateStatus out;
  seqlock_read_stable(rate_seq_, rate_status_, out);
  return out;
}

std::vector<Instrument*> venue_instruments(InstrumentTable& table, VenueId venue) {
  std::vector<Instrument*> own;
  for (uint32_t i = 0; i < table.count && i < kMaxInstruments; ++i) {
    Instrument& ins = table.instruments[i];
    if (ins.venue == venue.get()) own.push_back(&ins);
  }
  return own;
}

}  // namespace quovix::venues
