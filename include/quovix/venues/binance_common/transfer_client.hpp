#pragma once
// Internal transfers between the master account and sub-accounts of a Binance pool, through
// the sub-account universal transfer endpoint, signed with a transfer key of their own.
// A spot venue moves SPOT to SPOT in one leg; a venue whose funds sit in another wallet W
// takes two: W of the sender to SPOT of the receiver ("<id>a"), then SPOT to W inside the
// receiver ("<id>b"). Blocking, on the treasury thread; the client keeps nothing between
// calls (the treasury's ledger does), so a fresh one is built for every call.
//
// These move funds with a master key: the peer is always verified (ca_file is honoured,
// insecure_tls never), and a key is only read for an https URL.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/core/treasury_transfer.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/keys/venue_networks.hpp"

namespace quovix::venues::binance {

inline constexpr std::string_view kDefaultTransferRestUrl = "https://api.binance.com";
inline constexpr std::string_view kTransferPath = "/sapi/v1/sub-account/universalTransfer";
inline constexpr std::string_view kNoTransferKey = "no transfer key (transfer_api_key_env)";

struct TransferSettings {
  std::string venue_name;
  std::string rest_url = std::string(kDefaultTransferRestUrl);
  std::string api_key;  // both empty: no transfer key
  std::string api_secret;
  std::string wallet;             // "SPOT", "USDT_FUTURE", ...
  std::string sub_account_email;  // empty: the master account
  int32_t recv_window_ms = 10000;
  std::string ca_file;
  bool insecure_tls = false;  // the venue's setting, recorded; transfers never apply it
  int32_t timeout_ms = 5000;
};

// Reads sub_account_email, transfer_rest_url, transfer_api_key_env and
// transfer_api_secret_env of a venue table. read_no_key: the key names are checked but
// the environment is not read (a dry run, or order entry off). transfer_rest_url is held to
// the table's testnet like the kind's other URLs (networks): as the test network has no
// transfer endpoint, only a local URL is taken while testnet is true, and a transfer key then
// needs testnet = false or a local URL. Throws std::invalid_argument naming the venue
// and the key or variable.
TransferSettings parse_transfer_settings(std::string_view venue_name, const VenueConfig& table,
                                         std::string_view wallet, bool read_no_key,
                                         const VenueNetworks& networks);

struct TransferLeg {
  std::string client_tran_id;
  std::string from_email;
  std::string to_email;
  std::string from_account_type;
  std::string to_account_type;
};

// The reply's transport error; else "HTTP <status> code <code> <msg>" for an error body,
// else "HTTP <status> " and the first 120 bytes of the body.
std::string transfer_reply_error(const HttpReply& reply);

class TransferClient {
 public:
  // Replaces the HTTP exchange (tests): the label and the request builder in, the reply out.
  using Transport =
      std::function<HttpReply(std::string_view label, const BlockingControl::Build& build)>;
  using Clock = std::function<int64_t()>;  // ms since the epoch

  explicit TransferClient(TransferSettings settings, Transport transport = {}, Clock clock = {});

  static std::vector<TransferLeg> plan_legs(const TransferRequest& request,
                                            std::string_view wallet);

  // The body of Venue::submit_transfer and Venue::query_transfer.
  TransferResult start_transfer(const TransferRequest& request);
  TransferResult poll_transfer(const TransferRequest& request);

  // One leg: sent, or asked for.
  TransferResult submit(const TransferRequest& request, const TransferLeg& leg);
  TransferResult query(const TransferRequest& request, const TransferLeg& leg);

  // False when the request cannot be built: amount below 1e-8, an empty asset or id, a
  // parameter list that overflows, no key or a failed signature.
  bool build_transfer(const TransferRequest& request, const TransferLeg& leg, int64_t now_ms,
                      BlockingRequest& out) const;
  bool build_history(const TransferRequest& request, const TransferLeg& leg, int64_t now_ms,
                     BlockingRequest& out) const;

  HttpReply perform(std::string_view label, const BlockingControl::Build& build);

  const TransferSettings& settings() const noexcept { return settings_; }
  bool holds_key() const noexcept { return signer_.holds_key(); }

 private:
  bool sign_into(const QueryParams& params, std::string_view method, BlockingRequest& out) const;

  TransferSettings settings_;
  Signer signer_;
  Transport transport_;
  Clock clock_;
};

}  // namespace quovix::venues::binance
