#pragma once
// Control messages (type 13): the operator's pulls, resumes, kills and clears, risk and
// underlying limits, the session's stop, publication, calibration, venue kills and the
// PnL carried over at takeover. Included at the end of engine.hpp; engine thread only.
//
//   0 4 length (192 for kind 10)   6 1 venue (255 every venue)   8 4 instrument (-1 none)
//  64 1 kind   65 1 underlying index   72 8 argument
//  80 96 RiskLimits (kind 10)   80 8 underlying name, 88 1 its length (kind 12)

#include <string_view>

#include "quovix/core/engine.hpp"

namespace quovix {

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

namespace control_detail {

inline constexpr uint32_t kLimitsMessageBytes = 192;

// The 96-byte limits record, read field by field (a stray byte must not become a bool).
inline RiskLimits read_limits(const uint8_t* p) noexcept {
  const auto i64 = [p](std::size_t at) { return static_cast<int64_t>(load_u64_at(p, at)); };
  const auto i32 = [p](std::size_t at) { return static_cast<int32_t>(load_u32_at(p, at)); };
  RiskLimits r;
  r.max_order_qty = i64(0);
  r.max_order_notional = i64(8);
  r.max_position = i64(16);
  r.max_open_orders = i32(24);
  r.price_collar_bps = i64(32);
  r.fat_finger_bps = i64(40);
  r.stale_md_ns = i64(48);
  r.max_gross_notional = i64(56);
  r.max_net_notional = i64(64);
  r.max_loss = i64(72);
  r.orders_per_sec = i32(80);
  r.burst = i32(84);
  r.stp = p[88] != 0;
  r.max_feed_lag_ms = i32(92);
  return r;
}

inline uint32_t non_negative(int32_t v) noexcept { return v < 0 ? 0u : static_cast<uint32_t>(v); }

}  // namespace control_detail

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::on_control(const uint8_t* msg) noexcept {
  namespace d = control_detail;
  const uint8_t venue = msg[6];
  const uint32_t instrument = load_u32_at(msg, 8);
  const auto argument = static_cast<int64_t>(load_u64_at(msg, 72));
  switch (msg[64]) {
    case 0:
      request_stop();
      break;
    case 1:  // pull
      if (instrument != kNoInstrumentIndex) {
        if (instrument >= instruments_.count) break;
        pulled_instruments_[instrument] = 1;
        pull_instrument(instrument);
      } else if (venue == kNoVenueIndex) {
        quoting_switch_ = 0;
        quoting_off_by_pull_ = 1;
        pull_quotes();
      } else {
        if (venue < 32) pulled_venues_ |= 1u << venue;
        (void)engine_now();
        for (uint32_t k = 0; k < instruments_.count; ++k) {
          const Instrument& ins = instruments_.instruments[k];
          if (ins.venue == venue) quotes_.cancel_all(*this, ins);
        }
        flush_outbound();
      }
      break;
    case 2:  // resume
      if (instrument != kNoInstrumentIndex) {
        if (instrument < instruments_.count) pulled_instruments_[instrument] = 0;
      } else if (venue != kNoVenueIndex) {
        if (venue < 32) pulled_venues_ &= ~(1u << venue);
      } else {
        quoting_switch_ = 1;
        quoting_off_by_pull_ = 0;
        pulled_instruments_.fill(0);
        pulled_venues_ = 0;
        if (flatten_state_ == 1) finish_flatten(4);
      }
      break;
    case 3:
      if ((kill_flags_.fetch_or(1u, std::memory_order_acq_rel) & 1u) == 0) ++kill_trips_;
      kill_switch(KillReason::Requested, argument == 1);
      break;
    case 4:  // clear kill
      if (venue == kNoVenueIndex) {
        kill_flags_.store(0, std::memory_order_relaxed);
        kill_reason_.store(0, std::memory_order_relaxed);
        kill_ns_.store(0, std::memory_order_relaxed);
        std::memset(venue_kill_reasons_, 0, sizeof venue_kill_reasons_);
      } else {
        kill_flags_.fetch_and(~venue_kill_bit(venue), std::memory_order_acq_rel);
        venue_kill_reasons_[venue_kill_slot(venue)] = 0;
      }
      // Quoting comes back only if the kill is what switched it off: a global pull keeps
      // it off until a resume.
      if (quoting_off_by_pull_ == 0) quoting_switch_ = 1;
      publish_status();
      break;
    case 6:
      publish_periodic(engine_now());
      break;
    case 7:
      (void)check_calibration();
      break;
    case 8:
      kill_venue(venue, static_cast<KillReason>(argument & 0xFF));
      break;
    case 9:
      start_flatten(instrument, argument);
      break;
    case 10: {
      if (load_u32_at(msg, 0) < d::kLimitsMessageBytes) break;
      settings_.risk = d::read_limits(msg + 80);
      const RiskLimits& r = settings_.risk;
      bucket_.configure(d::non_negative(r.orders_per_sec), d::non_negative(r.burst), engine_now());
      QUOVIX_LOG_WARN(
          "risk limits replaced by the operator: max_position={} max_order_qty={} "
          "price_collar_bps={} orders_per_sec={}",
          Qty{r.max_position}, Qty{r.max_order_qty}, r.price_collar_bps,
          d::non_negative(r.orders_per_sec));
      break;
    }
    case 12: {
      const uint8_t u = msg[65];
      const std::string_view name(reinterpret_cast<const char*>(msg + 80),
                                  msg[88] < 8 ? msg[88] : 8);
      if (u >= underlyings_.count || argument < 0) {
        QUOVIX_LOG_WARN("underlying limit for index {} ({}) ignored: not in this session", u,
                        name);
        break;
      }
      underlyings_.max_net[u] = argument;
      QUOVIX_LOG_WARN("risk limit replaced by the operator: underlying {} max_net={}", name,
                      Qty{argument});
      break;
    }
    case 13:
      portfolio_.set_carried_pnl(argument);
      QUOVIX_LOG_INFO("carried PnL of the earlier sessions: {}", Qty{argument});
      check_loss_limit();
      publish_status();
      break;
    case 14:
      ++control_.counted;
      break;
    default:  // 5, 11 and unknown kinds
      break;
  }
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
