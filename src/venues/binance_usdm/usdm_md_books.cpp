// The venue's side of the market-data frames and the depth books: frames of the md,
// trades and ticker connections, the books' link events, GET /fapi/v1/depth and its
// reply, and resync_books.

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/links/wire_recorder.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/binance_common/depth_snapshot_reply.hpp"
#include "venues/binance_common/reject_class.hpp"
#include "venues/binance_usdm/binance_usdm_venue.hpp"

namespace quovix::venues::binance_usdm {
namespace {

// The error policy's class of a snapshot reply status outside 2xx.
constexpr uint8_t snapshot_error_class(int32_t status) noexcept {
  switch (status) {
    case 401:
      return binance::kRejectClassFatal;
    case 403:
      return binance::kRejectClassThrottle;
    case 408:
    case 503:
      return binance::kRejectClassReconcile;
    case 418:
      return binance::kRejectClassIpBan;
    case 429:
      return binance::kRejectClassRateLimited;
    default:
      return status >= 500 ? binance::kRejectClassThrottle : binance::kRejectClassNone;
  }
}

template <class F>
void for_each_book(UsdmMdFeed* feed, F&& f) noexcept {
  if (feed == nullptr) return;
  for (const uint32_t id : feed->ids) {
    if (UsdmDepthEntry* e = depth_entry(*feed, id)) f(*e);
  }
}

}  // namespace

void BinanceUsdmVenue::on_md_text(std::string_view frame, int64_t receive_ns,
                                  uint8_t role) noexcept {
  WireRecorder& rec = recorder(role);
  if (rec.is_open()) rec.write(receive_ns, frame);
  const uint8_t result =
      md_feed_ ? md_feed_->on_text(frame.data(), frame.size(), receive_ns)
                : static_cast<uint8_t>(kMdIgnored);
  ++status_.md_msgs;
  if (role == kRoleMd) status_.last_md_ns = receive_ns;
  if (result == kMdMalformed) {
    ++status_.malformed;
    if (status_.malformed <= 5 || status_.malformed % 1000 == 0) {
      QUOVIX_LOG_WARN("{}: malformed market-data frame ({} so far)", config_.name,
                      status_.malformed);
    }
  } else if (result == kMdTooManyLevels) {
    ++status_.dropped;
  }
}

uint8_t BinanceUsdmVenue::ticker_on_text(std::string_view frame, int64_t receive_ns) noexcept {
  const uint8_t result =
      md_feed_ ? md_feed_->on_text(frame.data(), frame.size(), receive_ns)
                : static_cast<uint8_t>(kMdIgnored);
  ++status_.md_msgs;
  if (result == kMdMalformed) ++status_.malformed;
  if (result == kMdTooManyLevels) ++status_.dropped;
  return result;
}

void BinanceUsdmVenue::md_on_open() noexcept { depth_md_opened(net::Reactor::monotonic_ns()); }

void BinanceUsdmVenue::depth_md_opened(int64_t now) noexcept {
  for_each_book(md_feed_.get(), [now](UsdmDepthEntry& e) { e.session_opened(now); });
}

void BinanceUsdmVenue::depth_md_stale(int64_t now) noexcept {
  for_each_book(md_feed_.get(), [now](UsdmDepthEntry& e) { e.resync_explicit(now); });
}

void BinanceUsdmVenue::depth_md_lost() noexcept {
  for_each_book(md_feed_.get(), [](UsdmDepthEntry& e) { e.link_lost(); });
}

void BinanceUsdmVenue::resync_books() {
  if (md_feed_ == nullptr || md_link_ != kLinkLive) return;
  for (const uint32_t id : subscribed_) {
    if (UsdmDepthEntry* e = depth_entry(*md_feed_, id)) {
      e->resync_explicit(net::Reactor::monotonic_ns());
    }
  }
}

void BinanceUsdmVenue::request_snapshot_thunk(void* venue, uint32_t instrument) noexcept {
  static_cast<BinanceUsdmVenue*>(venue)->request_snapshot(instrument);
}

void BinanceUsdmVenue::snapshot_failed(uint32_t instrument, int64_t now) noexcept {
  if (md_feed_ == nullptr) return;
  ++md_feed_->counters.snapshot_failures;
  if (UsdmDepthEntry* e = depth_entry(*md_feed_, instrument)) e->snapshot_failed(now);
}

bool BinanceUsdmVenue::send_rest(std::string_view target,
                                 std::function<void(const net::HttpResponse&)> reply) {
  if (rest_sender_) return rest_sender_("GET", target, std::move(reply));
  RestChannel* rest = rest_channel();
  return rest != nullptr && rest->request("GET", target, std::move(reply));
}

void BinanceUsdmVenue::request_snapshot(uint32_t instrument) noexcept {
  const int64_t now = net::Reactor::monotonic_ns();
  UsdmDepthEntry* e = md_feed_ ? depth_entry(*md_feed_, instrument) : nullptr;
  const bool road = rest_sender_ || rest_channel() != nullptr;
  if (e == nullptr || !road || !connected_ || rest_stopped_) {
    snapshot_failed(instrument, now);
    return;
  }
  char symbol[32];
  const std::size_t n = std::min(e->symbol.size(), sizeof symbol);
  std::transform(e->symbol.begin(), e->symbol.begin() + static_cast<std::ptrdiff_t>(n), symbol,
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  char text[96];
  const auto written = fmt::format_to_n(text, sizeof text, "/fapi/v1/depth?symbol={}&limit={}",
                                        std::string_view(symbol, n), snapshot_depth_);
  const std::string_view target(text, std::min(written.size, sizeof text));
  // A book waits on its snapshot to quote again: it is admitted against the whole weight
  // window, not the background share, whose ramp from a fifth at each window's start the
  // countdown refreshes alone can fill for most of a minute.
  const bool sent = binance::send_depth_snapshot(
      *e, rate_, snapshot_weight(snapshot_depth_), config_.name, now,
      [&] {
        return send_rest(target, [this, alive = std::weak_ptr<int>(alive_),
                                  instrument](const net::HttpResponse& r) {
          if (alive.expired()) return;
          on_snapshot_reply(instrument, r, net::Reactor::monotonic_ns());
        });
      },
      1.0);
  if (!sent) snapshot_failed(instrument, now);
}

void BinanceUsdmVenue::on_snapshot_reply(uint32_t instrument, const net::HttpResponse& r,
                                         int64_t now) noexcept {
  ++status_.rest_replies;
  read_rate_headers(r);
  UsdmDepthEntry* e = md_feed_ ? depth_entry(*md_feed_, instrument) : nullptr;
  if (r.error != net::NetError::none || r.status < 200 || r.status >= 300) {
    ++status_.rest_errors;
    binance::depth_snapshot_reply_failed(
        config_.name, e != nullptr ? std::string_view(e->symbol) : std::string_view(), r,
        &snapshot_error_class,
        [this](uint8_t cls, int32_t code, std::string_view msg, int64_t retry_ms) {
          on_error_reply(cls, code, msg, retry_ms);
        });
    snapshot_failed(instrument, now);
    return;
  }
  if (e == nullptr) return;
  if (!binance::apply_depth_snapshot_body(snapshot_reader_, *md_feed_, *e, r.body, now)) {
    snapshot_failed(instrument, now);
  }
}

}  // namespace quovix::venues::binance_usdm
