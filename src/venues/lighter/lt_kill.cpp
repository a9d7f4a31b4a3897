// The kill switch: one CancelAll of the account, blocking on the calling thread while the
// venue thread may still be sending. It reads the configuration and shares only the next
// nonce with the venue thread (taken and installed by compare-exchange); it signs with a
// nonce drawn for it, never the venue thread's pool, and reads replies with its own reader.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "lt_order_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/lighter/rest_replies.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int32_t kLkTimeoutMs = 5000;
constexpr std::size_t kLkBodyPreview = 160;
constexpr std::size_t kLkReaderBytes = 64 << 10;

}  // namespace

bool LighterVenue::cancel_all() {
  // Nothing this venue could have placed: a dry run, no key, or not attached yet.
  if (config_.dry_run || !signer_.has_key() || config_.account_index < 0 ||
      config_.api_key_index < 0 || symbols_ == nullptr) {
    return true;
  }
  try {
    BlockingHttpOptions options = lighter_blocking_options(config_);
    options.timeout_ms = kLkTimeoutMs;
    const BlockingHttp http(config_.rest_url, options);
    if (next_nonce() < 0) {
      const HttpReply r = http.perform(
          "GET", next_nonce_target(config_.account_index, config_.api_key_index), {}, {});
      int64_t nonce = -1;
      if (r.status == 0 || !read_next_nonce(r.body, nonce).empty()) {
        QUOVIX_LOG_ERROR("{}: kill-switch cancel-all: no nonce (HTTP {})", config_.name, r.status);
        return false;
      }
      install_nonce(nonce);
    }
    const std::string tx = make_cancel_all_tx(0, 0, true);
    if (tx.empty()) {
      QUOVIX_LOG_ERROR("{}: kill-switch cancel-all failed: {}", config_.name,
                       "the transaction could not be signed");
      return false;
    }
    const HttpReply r = http.perform("POST", kSendTxTarget, kFormContentType,
                                     sendtx_form_body(kTxCancelAllOrders, tx));
    MessageReader reader(config_.account_index, kLkReaderBytes);
    SendTxReply reply;
    ReplyErrorText error;
    if (r.status == 0 || !parse_sendtx_reply(reader, r.body, reply, error) || reply.error != 0) {
      const std::string_view detail = r.status == 0 && !r.error.empty()
                                          ? std::string_view(r.error)
                                          : std::string_view(r.body).substr(0, kLkBodyPreview);
      QUOVIX_LOG_ERROR("{}: kill-switch cancel-all failed: HTTP {} {}", config_.name, r.status,
                       detail);
      return false;
    }
    QUOVIX_LOG_INFO("{}: kill-switch cancel-all accepted", config_.name);
    return true;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: kill-switch cancel-all failed: {}", config_.name, e.what());
    return false;
  }
}

}  // namespace quovix::venues::lighter
