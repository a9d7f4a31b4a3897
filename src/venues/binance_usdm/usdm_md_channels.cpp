// The market-data channels: the feed attach builds, which instruments subscribe takes and
// what it prepares for each, the md, trades and ticker stream URLs, their openers, and how
// each channel's connection states become link states, lines and engine events.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "usdm_links.hpp"
#include "venues/binance_usdm/md_frames.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr std::string_view kPublicPath = "/public/stream";
constexpr std::string_view kMarketPath = "/market/stream";
constexpr std::string_view kMdSuffixes[] = {"@depth@100ms", "@bookTicker"};
constexpr std::string_view kTradesSuffixes[] = {"@aggTrade"};
constexpr std::string_view kTickerSuffixes[] = {"@bookTicker"};
constexpr std::string_view kMarkPriceSuffix = "@markPrice@1s";

// The REST snapshot depth while few enough instruments share the request weight.
constexpr std::size_t kDeepSnapshotInstruments = 10;

// The streams name the booked instruments, in booking order.
std::span<const uint32_t> booked_ids(const UsdmMdFeed* feed) noexcept {
  return feed != nullptr ? std::span<const uint32_t>(feed->ids) : std::span<const uint32_t>();
}

}  // namespace

void BinanceUsdmVenue::make_md_feed() {
  // A repeat with the same tables keeps the books subscribe made.
  if (symbols_ == nullptr) return;
  if (md_feed_ && md_feed_symbols_ == symbols_ && md_feed_->ring() == md_writer_) return;
  md_feed_ = std::make_unique<UsdmMdFeed>(config_.name, instrument_venue_, *symbols_, md_writer_,
                                          false);
  md_feed_symbols_ = symbols_;
  md_feed_->ops = depth_entry_ops();
  md_feed_->snapshot = &BinanceUsdmVenue::request_snapshot_thunk;
  md_feed_->snapshot_context = this;
  md_feed_->min_interval_ns = config_.snapshot_min_interval_ns;
  // With ticker connections each best bid and offer arrives more than once: the first
  // copy wins.
  md_feed_->ticker_dedupe = config_.md_ticker_conns > 0;
}

void BinanceUsdmVenue::subscribe(const uint32_t* instruments, std::size_t count) {
  const bool member = config_.owner_venue != kNoOwnerVenue;
  const uint8_t owner = instrument_venue_;
  const std::size_t had = subscribed_.size();
  for (std::size_t i = 0; symbols_ != nullptr && i < count; ++i) {
    const uint32_t id = instruments[i];
    const std::string_view upper =
        id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : std::string_view();
    // A valid record is one the index finds again under the owner's venue index.
    const bool valid = !upper.empty() && symbols_->find(owner, upper) == static_cast<int32_t>(id);
    if (!valid && owner != kNoOwnerVenue) continue;
    if (std::find(subscribed_.begin(), subscribed_.end(), id) != subscribed_.end()) continue;
    subscribed_.push_back(id);
    if (member || !md_feed_ || !valid || !md_feed_->add_entry(id, upper)) continue;
    if (instruments_ == nullptr || instruments_->instruments[id].asset_class != AssetClass::Perpetual) {
      continue;
    }
    if (std::find(mark_price_ids_.begin(), mark_price_ids_.end(), id) == mark_price_ids_.end()) {
      mark_price_ids_.push_back(id);
    }
    int64_t interval = kDefaultFundingIntervalNs;
    for (const FundingInterval& f : funding_intervals_) {
      if (f.instrument == id) interval = f.interval_ns;
    }
    if (interval > 0) md_feed_->json.funding[id].interval_ns = interval;
  }
  // The execution replays' streams come with order entry.
  if (first_subscribe_ns_ == 0) first_subscribe_ns_ = net::Reactor::monotonic_ns();
  const std::size_t n = subscribed_.size();
  // Ids beyond the instrument table have no activity row (only a venue without an index
  // takes them).
  for (const uint32_t id : subscribed_) {
    if (id < InstrumentIndex::kMaxInstruments && last_activity_ns_.size() <= id) {
      last_activity_ns_.resize(std::size_t{id} + 1, 0);
    }
  }
  status_.books_subscribed = member ? 0 : static_cast<uint32_t>(n);
  snapshot_depth_ = config_.depth_limit > 0            ? config_.depth_limit
                    : n <= kDeepSnapshotInstruments ? 1000
                                                      : 100;
  if (RestChannel* rest = rest_channel()) rest->set_max_queue(RestChannel::venue_queue(n));
  // A connected venue streams the new list at once; a repeat changes no stream, so the
  // books are not interrupted for it.
  if (connected_ && !member && n != had) {
    stop_md_channels();
    open_md_channel();
    open_trades_channel();
    open_ticker_channels();
  }
}

std::string BinanceUsdmVenue::md_url() const {
  if (symbols_ == nullptr) return {};
  return stream_path(base_url(config_.ws_url) + std::string(kPublicPath), *symbols_,
                     booked_ids(md_feed_.get()), kMdSuffixes);
}

std::string BinanceUsdmVenue::trades_url() const {
  if (symbols_ == nullptr) return {};
  std::string url = stream_path(base_url(config_.ws_url) + std::string(kMarketPath), *symbols_,
                                booked_ids(md_feed_.get()), kTradesSuffixes);
  for (const uint32_t id : mark_price_ids_) {
    url += '/';
    url += symbols_->lower(id);
    url += kMarkPriceSuffix;
  }
  return url;
}

std::string BinanceUsdmVenue::ticker_url() const {
  if (symbols_ == nullptr) return {};
  return stream_path(base_url(config_.ws_url) + std::string(kPublicPath), *symbols_,
                     booked_ids(md_feed_.get()), kTickerSuffixes);
}

namespace {

// Builds the slot's connection afresh, TLS or plain by the URL, and starts it.
template <class Handler>
void open_link(WsLink<Handler>& link, net::Reactor& reactor, const BinanceUsdmVenueConfig& config,
               std::string url, uint32_t least_dead_ms, Handler& handler) {
  link.destroy();
  const bool secure = tls_url(url);
  link.build(reactor, connection_options(config, std::move(url), least_dead_ms), handler, secure);
  if (link.state() == 0) link.start();
}

}  // namespace

void BinanceUsdmVenue::open_md_channel() {
  if (reactor_ == nullptr || symbols_ == nullptr) return;
  Links& l = links();
  open_link(l.md, *reactor_, config_, md_url(), kMdLeastDeadMs, l.md_handler);
}

void BinanceUsdmVenue::open_trades_channel() {
  if (reactor_ == nullptr || symbols_ == nullptr) return;
  Links& l = links();
  l.trades.destroy();
  if (subscribed_.empty()) return;
  open_link(l.trades, *reactor_, config_, trades_url(), kTradesLeastDeadMs, l.trades_handler);
}

void BinanceUsdmVenue::open_ticker_channels() {
  if (reactor_ == nullptr || symbols_ == nullptr) return;
  Links& l = links();
  for (auto& t : l.ticker) t.destroy();
  if (subscribed_.empty()) return;
  const int32_t n = std::min(config_.md_ticker_conns, kMaxTickerConns);
  const std::string url = ticker_url();
  for (int32_t i = 0; i < n; ++i) {
    open_link(l.ticker[i], *reactor_, config_, url, kMdLeastDeadMs, l.ticker_handler);
  }
}

void BinanceUsdmVenue::stop_md_channels() noexcept {
  if (!links_) return;
  links_->md.stop();
  links_->trades.stop();
  for (auto& t : links_->ticker) t.stop();
}

void BinanceUsdmVenue::on_md_state(uint8_t connection_state) noexcept {
  md_link_report(
      md_link_, status_.md_state, md_reconnects_, connection_state,
      [this](uint8_t state) { set_link_state(kRoleMd, state); },
      [this] { depth_md_stale(net::Reactor::monotonic_ns()); }, [this] { depth_md_lost(); });
  status_.reconnects = static_cast<int64_t>(md_reconnects_);
}

// The trades channel carries no book: the engine hears nothing of it, and it is never
// reported stale.
void BinanceUsdmVenue::on_trades_state(uint8_t connection_state) noexcept {
  const uint8_t link = link_of_connection(connection_state);
  if (link != kLinkDown) {
    if (link == trades_link_ || link == kLinkStale) return;
    trades_link_ = link;
    if (link == kLinkLive) QUOVIX_LOG_INFO("{}: trades channel -> Live", config_.name);
    return;
  }
  if (trades_link_ == kLinkDown) return;
  const uint8_t previous = std::exchange(trades_link_, kLinkDown);
  if (previous != kLinkConnecting) QUOVIX_LOG_WARN("{}: trades channel -> Disconnected", config_.name);
}

void BinanceUsdmVenue::on_ticker_state(uint8_t connection_state) noexcept {
  const uint8_t link = link_of_connection(connection_state);
  if (link == kLinkLive) {
    QUOVIX_LOG_INFO("{}: ticker channel -> Live", config_.name);
  } else if (link == kLinkDown) {
    QUOVIX_LOG_WARN("{}: ticker channel -> Disconnected", config_.name);
  }
}

}  // namespace quovix::venues::binance_usdm
