// The market-data feed: frames to events, best bid/ask and trades into the ring, depth
// to the books' synchronisers; and the venue's side of it: subscribe, the frame entries
// of the market-data handler and the status counts of each frame.

#include "quovix/venues/binance_common/md_feed.hpp"

#include <algorithm>

#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "venues/binance/binance_connections.hpp"
#include "venues/binance_common/md_feed_impl.hpp"

namespace quovix::venues::binance {
namespace {

// Shown of a text frame on an SBE stream.
constexpr std::size_t kMdShownChars = 200;

}  // namespace

template class MdFeedBase<MdParser>;

// ---- the venue's side ----

void BinanceVenue::make_md_feed() {
  if (symbols_ == nullptr || md_feed_) return;
  md_feed_ = std::make_unique<SpotMdFeed>(config_.name, instrument_venue_, *symbols_, md_writer_,
                                          config_.md_format == kMdSbe);
  if (depth_ops_.make == nullptr) depth_ops_ = depth_entry_ops();
  md_feed_->ops = depth_ops_;
  md_feed_->snapshot = &BinanceVenue::request_snapshot_thunk;
  md_feed_->snapshot_context = this;
  md_feed_->min_interval_ns = config_.snapshot_min_interval_ns;
}

void BinanceVenue::set_depth_entry_ops(const SpotMdFeed::EntryOps& ops) noexcept {
  depth_ops_ = ops;
  // Entries already made stay with the operations that made them.
  if (md_feed_ && md_feed_->entries.empty()) md_feed_->ops = ops;
}

std::string BinanceVenue::md_url() const {
  if (symbols_ == nullptr) return {};
  return md_stream_url(config_, *symbols_, subscribed_);
}

void BinanceVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  if (symbols_ == nullptr) return;
  const uint8_t owner = instrument_venue_;
  const bool member = config_.pool_primary != kNoPoolPrimary;
  const auto symbol_of = [this](uint32_t id) -> std::string_view {
    if (instruments_ != nullptr && id < kMaxInstruments) {
      const std::string_view s = instruments_->instruments[id].symbol_view();
      if (!s.empty()) return s;
    }
    return symbols_->upper(id);
  };
  const std::size_t had = subscribed_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t id = instruments[i];
    const std::string_view upper = symbols_->upper(id);
    // A valid record is one the index finds again under the owner's venue index.
    const bool valid = !upper.empty() && symbols_->find(owner, upper) == static_cast<int32_t>(id);
    if (!valid && owner != 255) continue;
    if (std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end()) continue;
    subscribed_.push_back(id);
    if (md_feed_ && !member && valid) (void)md_feed_->add_entry(id, symbol_of(id));
  }

  const std::size_t n = subscribed_.size();
  replay_.resize_streams(n);
  audit_.scheduler.resize_streams(n);
  if (n != 0) {
    const uint32_t top = *std::max_element(subscribed_.begin(), subscribed_.end());
    if (top < kMaxInstruments && last_command_ns_.size() < std::size_t{top} + 1) {
      last_command_ns_.resize(std::size_t{top} + 1, 0);
    }
  }
  if (command_times_start_ns_ == 0) command_times_start_ns_ = mono_clock_ns();

  status_.books_subscribed = member ? 0 : static_cast<uint32_t>(n);
  depth_in_use_ = config_.depth_limit > 0 ? config_.depth_limit : n <= 10 ? 1000 : 100;
  if (RestChannel* rest = rest_channel()) rest->set_max_queue(4 * uint64_t{n} + 32);
  // A connected venue streams the new list at once; a repeat changes no stream, so the
  // feed is not interrupted for it.
  if (connected_ && !member && n != had) restart_md_connection();
}

void BinanceVenue::on_md_text(std::string_view frame, int64_t receive_ns) noexcept {
  if (!md_feed_) return;
  if (md_feed_->sbe()) {
    QUOVIX_LOG_WARN("{}: text frame on the SBE stream: {}", config_.name,
                    frame.substr(0, kMdShownChars));
    return;
  }
  note_md_result(md_feed_->on_text(frame.data(), frame.size(), receive_ns), receive_ns);
}

void BinanceVenue::on_md_binary(const uint8_t* data, std::size_t len, int64_t receive_ns) noexcept {
  if (!md_feed_) return;
  note_md_result(md_feed_->on_binary(data, len, receive_ns), receive_ns);
}

void BinanceVenue::note_md_result(uint8_t result, int64_t receive_ns) noexcept {
  status_.last_md_ns = receive_ns;
  ++status_.md_msgs;
  if (result == kMdMalformed) {
    const int64_t n = ++status_.malformed;
    if (n <= 5 || n % 1000 == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name, n);
    }
  } else if (result == kMdTooManyLevels) {
    ++status_.dropped;
  }
}

}  // namespace quovix::venues::binance
