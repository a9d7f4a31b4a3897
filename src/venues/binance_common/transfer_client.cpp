/*
 * Moves an asset between accounts with signed requests and reports how far a transfer has come.
 * parse_transfer_settings reads config and environment, and the client plans a request as one leg,
 * or as two by way of the SPOT wallet. start_transfer submits the legs; poll_transfer looks them
 * up and sends the second if the venue does not list it. Leg ids come from the request id alone,
 * so both calls derive the same ones and the client stores nothing in between; the caller must
 * pass the same request again, unchanged.
 */
#include "quovix/venues/binance_common/transfer_client.hpp"

#include <cstdlib>
#include <stdexcept>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/venue_registry.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

using simdjson::SUCCESS;

constexpr std::size_t kBodyPreview = 120;
constexpr int32_t kTransferRetries = 2;
constexpr int64_t kTransferWaitMs = 400;
constexpr int64_t kTransferDeadlineMs = 8000;
constexpr int64_t kHistoryLookBackMs = 60000;
constexpr std::string_view kSpot = "SPOT";
// Put before the reason a second leg failed: by then the first leg is done and the money waits in
// SPOT.
constexpr std::string_view kSpotWalletNote =
    "the amount is in the receiving account's SPOT wallet: ";

std::string venue_error(std::string_view venue, std::string_view what) {
  return "venue '" + std::string(venue) + "': " + std::string(what);
}

bool https_url(std::string_view url) noexcept {
  return url.size() > 8 && iequals(url.substr(0, 8), "https://");
}

// A padded DOM parse of a body; null root when it is not JSON.
struct Body {
  // Strings read from root live in this parser and end with the Body; the padded copy is needed
  // only while parsing.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool ok = false;

  explicit Body(const std::string& text) {
    ok = parser.parse(simdjson::padded_string(text)).get(root) == SUCCESS;
  }
};

// Integers in decimal, a string as it is, anything else empty.
std::string value_text(const simdjson::dom::element& v) {
  int64_t i = 0;
  uint64_t u = 0;
  std::string_view s;
  // Signed first: only an integer above 9223372036854775807 needs the unsigned read. A fraction
  // matches none of the three and gives an empty text.
  if (v.get_int64().get(i) == SUCCESS) return std::to_string(i);
  if (v.get_uint64().get(u) == SUCCESS) return std::to_string(u);
  if (v.get_string().get(s) == SUCCESS) return std::string(s);
  return {};
}

bool answered_2xx(const HttpReply& reply) noexcept {
  return reply.error.empty() && reply.status >= 200 && reply.status <= 299;
}

}  // namespace

std::string transfer_reply_error(const HttpReply& reply) {
  if (!reply.error.empty()) return reply.error;
  int32_t code = 0;
  std::string msg;
  // Unlike in format_http_error, a body without a code is quoted, cut to 120 bytes, so an HTML
  // error page still shows in the message.
  if (parse_error_reply(reply.body, code, msg)) {
    return "HTTP " + std::to_string(reply.status) + " code " + std::to_string(code) + " " + msg;
  }
  return "HTTP " + std::to_string(reply.status) + " " +
         std::string(std::string_view(reply.body).substr(0, kBodyPreview));
}

TransferSettings parse_transfer_settings(std::string_view venue_name, const VenueConfig& table,
                                         std::string_view wallet, bool read_no_key,
                                         const VenueNetworks& networks) {
  TransferSettings s;
  s.venue_name = std::string(venue_name);
  s.wallet = std::string(wallet);
  const ConfigTextMap* keys = &table.extra;
  s.sub_account_email = extra_string(keys, "sub_account_email");
  s.rest_url = extra_string(keys, "transfer_rest_url");
  resolve_network_url(venue_name, networks, table.testnet, "transfer_rest_url", s.rest_url);
  s.ca_file = table.ca_file;
  s.insecure_tls = table.insecure_tls;

  const std::string key_env = extra_string(keys, "transfer_api_key_env");
  const std::string secret_env = extra_string(keys, "transfer_api_secret_env");
  if (key_env.empty() != secret_env.empty()) {
    throw std::invalid_argument(
        venue_error(venue_name, "transfer_api_key_env and transfer_api_secret_env go together"));
  }
  // Without key names, or with read_no_key, the URL need not be present or https, and the API key
  // and secret stay empty.
  if (key_env.empty() || read_no_key) return s;

  require_network_url(venue_name, networks, table.testnet, "transfer_rest_url", s.rest_url);
  if (!https_url(s.rest_url)) {
    throw std::invalid_argument(venue_error(venue_name, "transfer_rest_url must be an https URL"));
  }
  const char* key = std::getenv(key_env.c_str());
  const char* secret = std::getenv(secret_env.c_str());
  // A variable set to an empty text counts as not set.
  const bool key_set = key != nullptr && *key != '\0';
  const bool secret_set = secret != nullptr && *secret != '\0';
  if (!key_set || !secret_set) {
    throw std::invalid_argument(venue_error(venue_name, "environment variable '" +
                                                            (key_set ? secret_env : key_env) +
                                                            "' (the transfer key) is not set"));
  }
  s.api_key = key;
  s.api_secret = secret;
  return s;
}

// signer_ reads from settings_, not from the moved-from parameter, so settings_ must stay declared
// before signer_ in the class.
TransferClient::TransferClient(TransferSettings settings, Transport transport, Clock clock)
    : settings_(std::move(settings)),
      signer_(Credentials{settings_.api_key, settings_.api_secret, {}, false}),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return transfer_clock_ms(); };
}

// Request "t7" with wallet "W" becomes t7a, from W to SPOT across the accounts, then t7b, from
// SPOT to W inside the receiving one; with wallet SPOT it is the single leg t7. Changing the
// suffixes would lose track of transfers already sent.
std::vector<TransferLeg> TransferClient::plan_legs(const TransferRequest& request,
                                                   std::string_view wallet) {
  if (wallet == kSpot) {
    return {TransferLeg{request.id, request.from_account, request.to_account, std::string(kSpot),
                        std::string(kSpot)}};
  }
  return {
      TransferLeg{request.id + "a", request.from_account, request.to_account, std::string(wallet),
                  std::string(kSpot)},
      TransferLeg{request.id + "b", request.to_account, request.to_account, std::string(kSpot),
                  std::string(wallet)},
  };
}

bool TransferClient::sign_into(const QueryParams& params, std::string_view method,
                               BlockingRequest& out) const {
  // The signature covers the parameters as they stand, so all of them have to be added before this
  // call.
  if (!params.ok || !signer_.holds_key()) return false;
  QueryBuffer query;
  if (!params.encode_signed(signer_, query)) return false;
  out.method = std::string(method);
  out.target.assign(kTransferPath).append("?").append(query.view());
  out.headers = api_key_header(signer_.api_key());
  out.body.clear();
  return true;
}

bool TransferClient::build_transfer(const TransferRequest& request, const TransferLeg& leg,
                                    int64_t now_ms, BlockingRequest& out) const {
  if (request.amount < 1 || request.asset.empty() || leg.client_tran_id.empty()) return false;
  QueryParams p;
  p.reset();
  char amount[kDecimal8MaxChars];
  // Names go in ascending order, as in trade_query_params; an empty email is left out rather than
  // sent blank.
  p.add("amount", std::string_view(amount, format_decimal8(request.amount, amount)));
  p.add("asset", request.asset);
  p.add("clientTranId", leg.client_tran_id);
  p.add("fromAccountType", leg.from_account_type);
  if (!leg.from_email.empty()) p.add("fromEmail", leg.from_email);
  p.add_int("recvWindow", settings_.recv_window_ms);
  p.add_int("timestamp", now_ms);
  p.add("toAccountType", leg.to_account_type);
  if (!leg.to_email.empty()) p.add("toEmail", leg.to_email);
  return sign_into(p, "POST", out);
}

bool TransferClient::build_history(const TransferRequest& request, const TransferLeg& leg,
                                   int64_t now_ms, BlockingRequest& out) const {
  if (leg.client_tran_id.empty()) return false;
  // 1700000060000 gives 1700000000000. At 60000 or below, as with a request time of 0, start is 0
  // and startTime is left out.
  const int64_t start =
      request.requested_ms > kHistoryLookBackMs ? request.requested_ms - kHistoryLookBackMs : 0;
  QueryParams p;
  p.reset();
  p.add("clientTranId", leg.client_tran_id);
  if (!leg.from_email.empty()) p.add("fromEmail", leg.from_email);
  p.add_int("recvWindow", settings_.recv_window_ms);
  if (start > 0) p.add_int("startTime", start);
  p.add_int("timestamp", now_ms);
  return sign_into(p, "GET", out);
}

HttpReply TransferClient::perform(std::string_view label, const BlockingControl::Build& build) {
  // A transport given to the constructor replaces the network path whole, retries and deadline
  // included.
  if (transport_) return transport_(label, build);
  BlockingHttpOptions options;
  options.ca_file = settings_.ca_file;
  options.insecure_tls = false;
  options.timeout_ms = settings_.timeout_ms;
  BlockingControl control(
      settings_.venue_name, settings_.rest_url, std::move(options),
      BlockingLimits{kTransferRetries, kTransferWaitMs, kTransferDeadlineMs, nullptr});
  return control.run(label, build);
}

TransferResult TransferClient::submit(const TransferRequest& request, const TransferLeg& leg) {
  BlockingRequest first;
  // Built once just to check it: a request that cannot be built or signed fails here, before
  // anything is sent. This copy is not the one sent.
  if (!build_transfer(request, leg, clock_(), first)) {
    return TransferResult{TransferState::failed, {}, "the transfer request cannot be built"};
  }
  const HttpReply reply = perform("transfer " + leg.client_tran_id, [&](BlockingRequest& r) {
    // Each build reads clock_() again, so a repeated attempt carries a fresh timestamp and
    // signature under the same clientTranId.
    return build_transfer(request, leg, clock_(), r);
  });
  // Without an answer, or with a server error, the POST may still have been carried out.
  if (!reply.error.empty() || reply.status == 0 || reply.status >= 500) {
    return TransferResult{TransferState::unknown, {}, transfer_reply_error(reply)};
  }
  if (!answered_2xx(reply)) {
    return TransferResult{TransferState::failed, {}, transfer_reply_error(reply)};
  }
  const Body body(reply.body);
  simdjson::dom::element id;
  simdjson::dom::object o;
  if (body.ok && body.root.get_object().get(o) == SUCCESS &&
      o.at_key("tranId").get(id) == SUCCESS) {
    // A tranId shows that the venue took the request, not that the transfer is complete;
    // poll_transfer settles that.
    return TransferResult{TransferState::pending, value_text(id), {}};
  }
  // A 2xx without a tranId may still have moved the money, so this is unknown, not failed.
  return TransferResult{
      TransferState::unknown,
      {},
      "no tranId in " + std::string(std::string_view(reply.body).substr(0, kBodyPreview))};
}

TransferResult TransferClient::query(const TransferRequest& request, const TransferLeg& leg) {
  const HttpReply reply = perform("transfer status " + leg.client_tran_id, [&](BlockingRequest& r) {
    return build_history(request, leg, clock_(), r);
  });
  // Must not become not_found: poll_transfer sends the second leg on that answer, so a lost reply
  // could send a leg that is already under way.
  if (!answered_2xx(reply)) {
    return TransferResult{TransferState::unknown, {}, transfer_reply_error(reply)};
  }
  const Body body(reply.body);
  if (!body.ok) return TransferResult{TransferState::unknown, {}, "transfer history: invalid JSON"};
  simdjson::dom::object o;
  simdjson::dom::array rows;
  if (body.root.get_object().get(o) != SUCCESS ||
      o.at_key("result").get_array().get(rows) != SUCCESS) {
    return TransferResult{TransferState::not_found, {}, {}};
  }
  for (simdjson::dom::element row : rows) {
    simdjson::dom::object r;
    std::string_view id;
    if (row.get_object().get(r) != SUCCESS) continue;
    // Compared again although the query asks for this id, so a row of another transfer cannot
    // decide this one.
    if (r.at_key("clientTranId").get_string().get(id) != SUCCESS || id != leg.client_tran_id) {
      continue;
    }
    // Pending unless the status says otherwise: a missing or unfamiliar one is not taken for an
    // end, and its text goes into detail.
    TransferResult out{TransferState::pending, {}, {}};
    simdjson::dom::element tran;
    if (r.at_key("tranId").get(tran) == SUCCESS) out.venue_id = value_text(tran);
    std::string_view status;
    if (r.at_key("status").get_string().get(status) != SUCCESS) status = {};
    if (status == "SUCCESS") {
      out.state = TransferState::done;
    } else if (status == "FAILURE" || status == "FAILED") {
      out.state = TransferState::failed;
      out.detail = "the venue reports " + std::string(status);
    } else {
      out.detail = std::string(status);
    }
    return out;
  }
  return TransferResult{TransferState::not_found, {}, {}};
}

TransferResult TransferClient::start_transfer(const TransferRequest& request) {
  if (!signer_.holds_key()) {
    return TransferResult{TransferState::failed, {}, std::string(kNoTransferKey)};
  }
  const std::vector<TransferLeg> legs = plan_legs(request, settings_.wallet);
  TransferResult first = submit(request, legs[0]);
  // The second leg spends what the first brings, so it goes out only once the first is accepted.
  if (legs.size() == 1 || first.state != TransferState::pending) return first;
  const TransferResult second = submit(request, legs[1]);
  // Not final: the first leg may not have arrived yet. The state stays pending, and poll_transfer
  // sends the leg again if the history does not list it.
  if (second.state == TransferState::failed) {
    first.detail = "second step not taken yet: " + second.detail;
  }
  return first;
}

TransferResult TransferClient::poll_transfer(const TransferRequest& request) {
  if (!signer_.holds_key()) {
    // Unknown, not failed as in start_transfer: the transfer may already be under way.
    return TransferResult{TransferState::unknown, {}, std::string(kNoTransferKey)};
  }
  const std::vector<TransferLeg> legs = plan_legs(request, settings_.wallet);
  TransferResult first = query(request, legs[0]);
  // Until the first leg is done its own state is the answer, and the second is not looked at.
  if (legs.size() == 1 || first.state != TransferState::done) return first;
  TransferResult second = query(request, legs[1]);
  if (second.state == TransferState::not_found) {
    const TransferResult sent = submit(request, legs[1]);
    if (sent.state == TransferState::failed) {
      return TransferResult{TransferState::failed, sent.venue_id,
                            std::string(kSpotWalletNote) + sent.detail};
    }
    // Covers a send of unknown outcome too: the next poll looks for the same clientTranId before
    // sending again.
    return TransferResult{TransferState::pending, sent.venue_id, "second step sent"};
  }
  if (second.state == TransferState::failed) {
    second.detail = std::string(kSpotWalletNote) + second.detail;
  }
  return second;
}

}  // namespace quovix::venues::binance
