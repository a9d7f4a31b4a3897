// Cancelling every open order of the venue's instruments, one DELETE /api/v3/openOrders
// per instrument: blocking for the kill switch and at shutdown (cancel_all), and over the
// REST channel when order entry drops (cancel_all_async), where a failed instrument is
// asked again at the next ticks while the order connection stays down.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/orders/cancel_all_retries.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "recon_state.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

constexpr std::string_view kKillCancelPath = "/api/v3/openOrders";
constexpr int32_t kKillNoOpenOrders = -2011;
constexpr int32_t kKillStaleTimestamp = -1021;

// 2xx, or 400 with -2011: nothing was left to cancel for that symbol.
bool kill_cancel_cleared(int32_t status, std::string_view body, int32_t& code, std::string& msg,
                         bool& parsed) {
  parsed = false;
  if (status >= 200 && status <= 299) return true;
  parsed = parse_error_reply(body, code, msg);
  return status == 400 && parsed && code == kKillNoOpenOrders;
}

}  // namespace

bool BinanceVenue::cancel_query(uint32_t instrument, QueryBuffer& out) const noexcept {
  std::string_view symbol;
  if (symbols_ != nullptr && instrument <= 255) symbol = symbols_->upper(instrument);
  QueryParams params;
  params.add_int("recvWindow", config_.recv_window_ms);
  params.add("symbol", symbol);
  params.add_int("timestamp", venue_time());
  return params.encode_signed(signer_, out);
}

// The venue refused the clock the cancels were signed with: read its time once more over
// the same connection before signing them again. Only the signing offset is stored; the
// venue thread, still running, re-aligns its own rate windows at its next reading.
void BinanceVenue::resync_clock_for_kill(BlockingControl& control) {
  const int64_t sent = net::Reactor::monotonic_ns();
  const HttpReply reply = control.run("server time", [](BlockingRequest& r) {
    r.method = "GET";
    r.target = "/api/v3/time";
    return true;
  });
  int64_t server_ms = 0;
  int64_t offset = 0;
  int64_t rtt_ms = 0;
  if (!reply.error.empty() || reply.status < 200 || reply.status > 299 ||
      !parse_server_time(reply.body, server_ms).empty() ||
      !clock_sample(server_ms, sent, offset, rtt_ms)) {
    QUOVIX_LOG_WARN("{}: no usable server time before the second kill-switch cancel-all; the "
                    "clock offset stays at {} ms", config_.name, clock_offset_ms());
    return;
  }
  QUOVIX_LOG_INFO("{}: clock offset to venue now {} ms (was {} ms)", config_.name, offset,
                  clock_offset_ms());
  clock_offset_ms_.store(offset, std::memory_order_release);
}

bool BinanceVenue::cancel_all() {
  if (config_.orders_off != 0) return true;
  // Without a key or a symbol table no order can have been sent.
  if (!signer_.holds_key() || symbols_ == nullptr) return true;
  if (subscribed_.empty()) return true;
  BlockingHttpOptions options;
  options.ca_file = config_.ca_file;
  options.insecure_tls = config_.insecure_tls != 0;
  options.timeout_ms = config_.request_timeout_ms;
  options.slack_ms = 5000;
  options.max_response_bytes = 16u << 20;
  options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
  BlockingLimits limits;
  limits.max_retries = 3;
  limits.default_wait_ms = 400;
  limits.deadline_ms = 10'000;
  BlockingControl control(config_.name, config_.rest_url, std::move(options), limits);
  std::vector<InstrumentId> targets;
  targets.reserve(subscribed_.size());
  for (const uint32_t id : subscribed_) targets.push_back(InstrumentId{id});
  // A cancel refused for its timestamp (the first request of a cold connection can take
  // longer than the receive window) goes out once more, signed anew on the warm connection.
  std::vector<InstrumentId> stale;
  std::size_t failed = 0;
  InstrumentId current{0};
  const auto sweep = [&](std::span<const InstrumentId> ids) {
    return control.per_target(
        "kill-switch cancel-all", ids,
        [this](InstrumentId id) {
          const uint32_t i = id.get();
          return std::string(symbols_ != nullptr && i <= 255 ? symbols_->upper(i)
                                                             : std::string_view());
        },
        [this, &current](InstrumentId id, BlockingRequest& r) {
          current = id;
          QueryBuffer query;
          if (!cancel_query(id.get(), query)) return false;
          r.method = "DELETE";
          r.target.assign(kKillCancelPath).push_back('?');
          r.target.append(query.view());
          r.headers = api_key_header();
          return true;
        },
        [&](const HttpReply& reply, std::string& detail) {
          int32_t code = 0;
          std::string msg;
          bool parsed = false;
          if (reply.error.empty() &&
              kill_cancel_cleared(reply.status, reply.body, code, msg, parsed)) {
            return true;
          }
          ++failed;
          if (parsed) detail = "code " + std::to_string(code) + " " + msg;
          if (parsed && code == kKillStaleTimestamp) stale.push_back(current);
          return false;
        });
  };
  if (sweep(std::span<const InstrumentId>(targets))) return true;
  if (stale.empty()) return false;
  const bool others_failed = failed > stale.size();
  std::vector<InstrumentId> again;
  again.swap(stale);
  QUOVIX_LOG_WARN("{}: kill-switch cancel-all refused for its timestamp on {} symbol(s); sending "
                  "again", config_.name, again.size());
  resync_clock_for_kill(control);
  return sweep(std::span<const InstrumentId>(again)) && !others_failed;
}

void BinanceVenue::cancel_all_async() {
  ++cancel_all_starts_;
  ReconState& st = *recon_;
  st.cancels.clear();
  if (recon_rest() == nullptr || !signer_.holds_key()) return;
  const uint64_t sweep = st.cancels.start(subscribed_.size());
  for (std::size_t i = 0; i < subscribed_.size(); ++i) queue_cancel(i, sweep);
}

std::string_view BinanceVenue::cancel_symbol(std::size_t position) const noexcept {
  const uint32_t id = position < subscribed_.size() ? subscribed_[position] : 256;
  return symbols_ != nullptr && id <= 255 ? symbols_->upper(id) : std::string_view();
}

bool BinanceVenue::queue_cancel(std::size_t position, uint64_t loss) {
  CancelAllRetries& cancels = recon_->cancels;
  RestChannel* rest = recon_rest();
  if (rest == nullptr || position >= subscribed_.size()) return false;
  RestRequest request;
  request.path = kKillCancelPath;
  if (!cancel_query(subscribed_[position], request.query)) {
    cancels.skip(position);
    return false;
  }
  if (!cancels.begin(position)) return false;
  std::weak_ptr<int> alive = alive_;
  const bool queued = request_signed(
      *rest, "DELETE", &signer_, this, request, api_key_header(),
      [this, alive, position, loss](const net::HttpResponse& response) {
        if (alive.expired()) return;
        on_cancel_reply(position, loss, response);
      });
  if (queued) return true;
  cancels.failed(position, loss, false, config_.name, cancel_symbol(position), reconcile_);
  return false;
}

void BinanceVenue::on_cancel_reply(std::size_t position, uint64_t loss,
                                   const net::HttpResponse& response) {
  // After disconnect the session's blocking cancel-all covers what is left.
  if (response.error == net::NetError::canceled && !connected_) return;
  const bool canceled = response.error == net::NetError::canceled;
  if (!canceled) {
    ++status_.rest_replies;
    recon_read_rate_headers(response);
    int32_t code = 0;
    std::string msg;
    bool parsed = false;
    if (response.error == net::NetError::none &&
        kill_cancel_cleared(response.status, response.body, code, msg, parsed)) {
      recon_->cancels.succeeded(position, loss);
      // The cancels' own events come on the user stream. While it is down the engine would
      // hold the orders it had, and the quotes waiting on them, until its return: a
      // snapshot settles them now, so quoting goes on over REST.
      const uint8_t user = links_[kRoleUser].link;
      if (order_count_ != 0 && user != kLinkLive && user != kLinkStale) {
        reconcile_.request(kReconcileOrdinary);
      }
      return;
    }
  }
  ++status_.rest_errors;
  const std::string_view symbol = cancel_symbol(position);
  QUOVIX_LOG_ERROR("{}: cancel-all for {} failed: status={} err={}", config_.name, symbol,
                   response.status, net::net_error_name(response.error));
  recon_->cancels.failed(position, loss, true, config_.name, symbol, reconcile_);
}

void BinanceVenue::run_cancel_retries() {
  recon_->cancels.retry_due(connected_ && !recon_order_link_usable(),
                            [this](std::size_t i, uint64_t sweep) { queue_cancel(i, sweep); });
}

uint32_t BinanceVenue::cancel_all_attempts(std::size_t i) const noexcept {
  return recon_ != nullptr ? recon_->cancels.attempts(i) : 0;
}

}  // namespace quovix::venues::binance
