// The user data stream's frames: the reader's events matched to the order shadows (the
// engine's current id after modifies, fills counted from the modify on), the positions
// the fills add up to and the venue reports, the funding, margin-mode, balance and
// expired-key reactions, and the events' road to the engine. Venue thread only; the frame
// path allocates nothing (but the closure of a key renewal), locks nothing, throws nothing.

#include <exception>
#include <memory>

#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "usdm_links.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// A funding fee seen in a frame sets the funding step for one second after the frame, not at once.
constexpr int64_t kFundingQueryDelayNs = 1'000'000'000;
constexpr std::size_t kUserTicksAt = 56;
constexpr std::size_t kUserClientIdAt = 64;
constexpr std::size_t kUserVenueIdAt = 72;
constexpr std::size_t kUserVenueIdLenAt = 112;
constexpr std::size_t kUserCumulativeAt = 120;  // types 7 and 10
// Byte 64 holds the client id in order events but the quantity in position reports, so the event
// type has to be known before either offset is used.
constexpr std::size_t kUserPositionQtyAt = 64;
constexpr std::size_t kUserPositionPriceAt = 72;

// True for counts 1 to 5 and then 100, 200 and so on, so a stream of bad frames cannot flood the
// log.
bool user_worth_logging(uint64_t count) noexcept { return count <= 5 || count % 100 == 0; }

// The current id's share of a cumulative figure of the venue order.
int64_t user_share(int64_t cumulative, int64_t earlier) noexcept {
  int64_t share = 0;
  // With 12 filled on the venue order and 5 of them before the modify, the current id's share is
  // 7. A cumulative of 3 against 5 would be negative and counts as 0, as does an overflow.
  if (__builtin_sub_overflow(cumulative, earlier, &share)) return 0;
  return share > 0 ? share : 0;
}

}  // namespace

// The clock function may throw, and an exception leaving this noexcept method would end the
// process, so the monotonic clock steps in.
int64_t BinanceUsdmVenue::user_now() const noexcept {
  if (!user_clock_) return net::Reactor::monotonic_ns();
  try {
    return user_clock_();
  } catch (...) {
    return net::Reactor::monotonic_ns();
  }
}

// The reader keeps pointers to the symbol index and the instrument table, so it is rebuilt as soon
// as either is replaced; its counters then start again from zero. If building fails the old reader
// is dropped as well, and the next frame tries again.
UserEventParser* BinanceUsdmVenue::user_parser() noexcept {
  if (symbols_ == nullptr || instruments_ == nullptr) return nullptr;
  if (user_parser_ && user_parser_symbols_ == symbols_ && user_parser_table_ == instruments_) {
    return user_parser_.get();
  }
  try {
    user_parser_ = std::make_unique<UserEventParser>(*symbols_, *instruments_, venue_id_.get(),
                                                     instrument_venue_);
    user_parser_symbols_ = symbols_;
    user_parser_table_ = instruments_;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: no user-stream reader: {}", config_.name, e.what());
    user_parser_.reset();
  }
  return user_parser_.get();
}

// The pointer is good only until user_parser builds a new reader or drops the present one.
const UserEventStats* BinanceUsdmVenue::user_event_stats() const noexcept {
  return user_parser_ ? &user_parser_->stats : nullptr;
}

// The frame is recorded before it is parsed, so malformed ones are on record too. The result's
// flags are handled ahead of its status, because a frame that yields no events can still report a
// funding fee, a mode switch or a balance change.
void BinanceUsdmVenue::on_user_text(std::string_view frame, int64_t receive_ns) noexcept {
  if (links_ && links_->recorders[kRoleUser].is_open()) {
    links_->recorders[kRoleUser].write(receive_ns, frame);
  }
  const uint64_t start = TscClock::tsc_source();
  UserEventParser* parser = user_parser();
  if (parser == nullptr) return;
  const UserEventResult r =
      dispatch_user_event(*parser, frame.size(), frame.data(), wall_clock_ns(), start, user_events_,
                          sizeof user_events_);
  if (r.funding_fee != 0) defer_funding_step(user_now() + kFundingQueryDelayNs);
  if (r.multi_assets != kMarginModeUnsaid) {
    const bool multi = r.multi_assets == 1;
    // The venue may repeat the mode already in force; only a real change is counted and starts a
    // balance round.
    if (multi != multi_assets_) {
      multi_assets_ = multi;
      ++user_counters_.mode_switches;
      QUOVIX_LOG_INFO("{}: switched to {} mode", config_.name,
                      multi ? "multi-assets" : "single-asset");
      reconcile_.balance_tick();
    }
  }
  if (r.balances_changed != 0) reconcile_.balance_tick();
  if (r.listen_key_expired != 0) {
    QUOVIX_LOG_WARN("{}: listenKey expired; requesting a new one", config_.name);
    // Later: the renewal closes the connection whose frame is being handled.
    if (reactor_ != nullptr) {
      try {
        // The closure can run after the venue is gone, so it tests the weak pointer before it
        // touches any member through this.
        reactor_->post([this, alive = std::weak_ptr<int>(alive_)] {
          if (alive.expired()) return;
          renew_listen_key();
        });
        // Counts renewals queued, not completed; a post that throws skips it.
        ++user_counters_.renewals;
      } catch (const std::exception& e) {
        QUOVIX_LOG_ERROR("{}: listenKey renewal not queued: {}", config_.name, e.what());
      }
    }
    return;
  }
  if (r.status == kUserMalformed) {
    ++status_.malformed;
    if (user_worth_logging(++user_counters_.malformed)) {
      QUOVIX_LOG_WARN("{}: malformed user-stream frame", config_.name);
    }
    return;
  }
  if (r.status != kUserEvents) return;
  publish_user_events(r.count, r.bytes, start);
}

// Walks the records lying back to back in user_events_, changes each in place to suit the engine
// and pushes it to the ring. Every record starts with its own length.
void BinanceUsdmVenue::publish_user_events(uint32_t count, uint32_t bytes,
                                           uint64_t start_tsc) noexcept {
  const int64_t now = user_now();
  std::size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* ev = user_events_ + at;
    const auto len = event_load<uint32_t>(ev, 0);
    // A length below kEventBytes would put the fixed offsets outside the record, and a length of 0
    // would read the same record over and over. One that runs past the written bytes ends the walk
    // as well.
    if (len < kEventBytes || at + len > bytes) return;
    at += len;
    event_store(ev, kUserTicksAt, static_cast<uint32_t>(TscClock::tsc_source() - start_tsc));
    const auto type = static_cast<EventType>(ev[4]);
    const auto instrument = event_load<uint32_t>(ev, 8);
    if (type == EventType::PositionReport) {
      // Kept for the tick's position check, which tells the engine once it settled.
      UsdmPosition* pos = position(instrument);
      if (config_.position_from_account_update && pos != nullptr) {
        pos->venue = event_load<int64_t>(ev, kUserPositionQtyAt);
        pos->entry_price = event_load<int64_t>(ev, kUserPositionPriceAt);
        pos->seen = 1;
        pos->check_pending = 1;
        pos->changed_ns = now;
      }
      // Position reports never go into the ring from here. When the setting is off, the report is
      // dropped.
      continue;
    }
    if (instrument < last_activity_ns_.size()) last_activity_ns_[instrument] = now;
    const auto client = event_load<uint64_t>(ev, kUserClientIdAt);
    // Client id 0 marks an order that is not ours. An id the table no longer knows may also give
    // 0; the event is still published, but no shadow is touched.
    const uint64_t current = client != 0 ? orders_.current_id(client) : 0;
    if (client != 0) event_store(ev, kUserClientIdAt, current);
    OrderShadow* shadow = current != 0 ? orders_.find(current) : nullptr;
    if (type == EventType::Fill) {
      const auto cumulative = event_load<int64_t>(ev, offsetof(FillEvent, cumulative));
      if (shadow != nullptr) {
        // The shadow keeps the venue order's raw total, while the event gets only the current id's
        // share: 8 in total with 5 reported before the modify tells the engine 3.
        shadow->qty_base = cumulative;
        set_fill_cumulative(ev, user_share(cumulative, shadow->reported_filled));
        if (event_load<int64_t>(ev, offsetof(FillEvent, remaining)) <= 0) orders_.drop(current);
      }
      if (UsdmPosition* pos = position(instrument)) {
        const auto qty = event_load<int64_t>(ev, offsetof(FillEvent, qty));
        int64_t moved = 0;
        // Side 0 is a buy and adds, anything else subtracts: fills of 10 and a sell of 4 give 6.
        // On overflow the sum keeps its old value, yet changed_ns still moves.
        const bool overflow = ev[offsetof(FillEvent, side)] == 0
                                  ? __builtin_add_overflow(pos->fills, qty, &moved)
                                  : __builtin_sub_overflow(pos->fills, qty, &moved);
        if (!overflow) pos->fills = moved;
        pos->changed_ns = now;
      }
    } else if (type == EventType::OrderCanceled || type == EventType::OrderStatus) {
      if (shadow != nullptr) {
        event_store(
            ev, kUserCumulativeAt,
            user_share(event_load<int64_t>(ev, kUserCumulativeAt), shadow->reported_filled));
      }
      // A cancel or an expiry ends the order. The share above has to be taken first, since it
      // reads the shadow that is dropped here.
      if (current != 0) orders_.drop(current);
    }
    // current is a plain number and remains usable although the shadow may just have been dropped.
    if (current != 0 && (type == EventType::OrderAck || type == EventType::Fill)) {
      // The fill audit finds its order by the venue order id.
      const DecimalResult venue_id = parse_int(std::string_view(
          reinterpret_cast<const char*>(ev + kUserVenueIdAt), ev[kUserVenueIdLenAt]));
      if (venue_id && venue_id.value() > 0) {
        order_ids_.put(static_cast<uint64_t>(venue_id.value()), current);
      }
    }
    marks_.settle(ev);
    // A missing writer is handled like a full ring: the event is counted as refused and a
    // reconcile round is requested.
    if (event_writer_ != nullptr && event_writer_->push(ev)) {
      ++user_counters_.published;
      ++status_.order_events;
      continue;
    }
    // Lost to a full ring: the reconcile round's replay books it again.
    ++user_counters_.refused;
    ++status_.dropped;
    reconcile_.request(2);
  }
}

}  // namespace quovix::venues::binance_usdm
