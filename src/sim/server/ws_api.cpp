// The WebSocket API: request envelopes, weights shared with REST, the method table with
// per-request signatures or a logged-on session, user-data subscriptions and the answer
// envelope with its rateLimits.

#include <algorithm>
#include <string>
#include <utility>

#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"
#include "sim/server/ws_envelope.hpp"
#include "sim/server/ws_server.hpp"

namespace quovix::sim::server {
namespace {

// The defaults of ApiAnswer, status 200 and error false, stay as they are, so the body goes out
// under "result".
ApiAnswer ok_answer(std::string body) {
  ApiAnswer a;
  a.body = std::move(body);
  return a;
}

// The "order." prefix also takes in order.test and order.status, while openOrders.status and
// account.status are answered without the delay.
bool delayed_method(std::string_view m) noexcept { return m.starts_with("order.") || m == "openOrders.cancelAll"; }

// Methods answered only for a signed request or a logged-on session.
bool needs_account(std::string_view m) noexcept {
  // Each name listed here needs its own branch at the end of dispatch_api_method, except
  // account.status, which is what remains there. A name added only here would be answered with
  // account info.
  return m == "userDataStream.subscribe.signature" || m == "order.place" || m == "order.test" ||
         m == "order.cancel" || m == "order.cancelReplace" || m == "order.amend.keepPriority" ||
         m == "order.status" || m == "openOrders.status" || m == "openOrders.cancelAll" || m == "account.status";
}

}  // namespace

// Builds the text a signature covers from the decoded values, without any escaping. Params
// timestamp=5, signature=s, apiKey=k, symbol=X give "apiKey=k&symbol=X&timestamp=5"; a null value
// leaves just "name=".
std::string signature_payload(const RequestParams& params) {
  // Pointers into params avoid copying the pairs; they hold because params is not changed during
  // the call.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(params.size());
  for (const auto& p : params) {
    if (p.first != "signature") sorted.push_back(&p);
  }
  // Byte order of the names, a prefix first; stable keeps the request order of equal names.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += p->first;
    out.push_back('=');
    out += p->second;
  }
  return out;
}

// The data text is pasted in as it stands, so the caller must pass one complete JSON value; only
// msg is written as a string.
void append_error_with_data(std::string& out, int64_t code, std::string_view msg, std::string_view data) {
  out += "{\"code\":";
  json_int(out, code);
  out += ",\"msg\":";
  json_string(out, msg);
  out += ",\"data\":";
  out += data;
  out.push_back('}');
}

// Runs before the method is known to exist, so an unsupported name costs 1 as well. An empty
// symbol reads as absent, which makes openOrders.status cost 80 instead of 6.
int64_t api_weight(std::string_view method, const RequestParams& params) {
  if (method == "exchangeInfo" || method == "account.status") return 20;
  if (method == "depth") return depth_request_weight(params);
  if (method == "openOrders.status") return present_param(params, "symbol") ? 6 : 80;
  if (method == "order.status" || method == "order.amend.keepPriority") return 4;
  if (method == "userDataStream.subscribe.signature") return 2;
  return 1;
}

std::string SimExchangeServer::Impl::session_status(const SessionRecord& rec, int64_t now) const {
  std::string out;
  JsonObject o(out);
  if (rec.logon != nullptr) {
    o.field_str("apiKey", rec.logon->api_key).field("authorizedSince", rec.authorized_since);
  } else {
    // The object writes into the same string, so the bare null appended after key() lands as that
    // member's value.
    o.key("apiKey");
    out += "null";
    o.key("authorizedSince");
    out += "null";
  }
  o.field("connectedSince", rec.connected_since).field_bool("returnRateLimits", true).field("serverTime", now);
  o.field_bool("userDataStream", !rec.user_subscriptions.empty()).close();
  return out;
}

// Takes one text message through parsing, weight accounting and dispatch, then wraps whichever
// answer results in the same envelope. Every path past the session lookup ends in one send_later
// call, refusals included.
void SimExchangeServer::Impl::handle_api_request(net::WsSession& session, std::string_view text) {
  const auto found = sessions.find(&session);
  if (found == sessions.end()) return;
  ++live.ws_api;
  // Kept for send_later: the session pointer alone could later name a different session, while
  // this id is never reused.
  const uint64_t session_id = found->second.id;
  const int64_t now = now_ms();
  begin_user_batch(0);

  ApiEnvelope request;
  ApiAnswer answer;
  uint32_t delay = 0;
  // A malformed request is charged no weight and gets no delay, and the answer still carries the
  // id if it was read before the fault.
  if (!parse_api_envelope(text, request)) {
    answer = error_answer(400, -1100, "Malformed request: expected {\"id\",\"method\",\"params\"}.");
  } else {
    // Chosen by method name before any check, so a refused order request is delayed like an
    // accepted one.
    delay = delayed_method(request.method) ? delay_ack_ms : 0;
    reply_delay_ms = delay;
    // A forced refusal uses up one of the pending count and adds no weight.
    if (rate_limit_next > 0) {
      --rate_limit_next;
      answer = weight_limit_answer(now, true);
    } else {
      const int64_t w = api_weight(request.method, request.params);
      const int64_t start = window_start(now, 60'000);
      // Weight is counted per fixed minute window. With 90 used, an exchangeInfo in the same
      // window makes 110; as the first request of a new window it sets the count to 20.
      if (start == weight_window_start) {
        weight_used += w;
      } else {
        weight_window_start = start;
        weight_used = w;
      }
      // Reaching the limit exactly still passes. With a limit of 100 and 80 used, a weight of 20
      // is served, and the following ping is refused at 101; its weight stays counted.
      if (weight_used > static_cast<int64_t>(settings.weight_per_minute)) {
        answer = weight_limit_answer(now, true);
      } else {
        answer = dispatch_api_method(found->second, request, now);
      }
    }
  }

  std::string out;
  out += "{\"id\":";
  // The id is already JSON text, quotes included, so it is copied without quoting it again.
  out += request.id.empty() ? std::string_view("null") : std::string_view(request.id);
  out += ",\"status\":";
  json_int(out, answer.status);
  out += answer.error ? ",\"error\":" : ",\"result\":";
  out += answer.body;
  out += ",\"rateLimits\":";
  SimAccount& first = accounts[0];
  // A request that was not charged may find an older window stored here; the count of the current
  // minute is then 0.
  const int64_t weight_count = window_start(now, 60'000) == weight_window_start ? weight_used : 0;
  const RateLimitView limits[3] = {
      {"REQUEST_WEIGHT", "MINUTE", 1, settings.weight_per_minute, weight_count},
      {"ORDERS", "SECOND", 10, settings.orders_per_10s, window_count(first.orders_10s, now)},
      {"ORDERS", "DAY", 1, settings.orders_per_day, window_count(first.orders_day, now)},
  };
  json_rate_limits(out, limits);
  out.push_back('}');
  send_later(&session, session_id, std::move(out), delay);
  flush_user_events();
}

// Branch order matters: methods open to everyone and those that handle the logon themselves come
// first, then needs_account turns away unknown names, and only then is an account resolved for the
// rest.
ApiAnswer SimExchangeServer::Impl::dispatch_api_method(SessionRecord& rec, const ApiEnvelope& request, int64_t now) {
  const std::string& m = request.method;
  const RequestParams& params = request.params;
  if (m == "ping") return ok_answer("{}");
  if (m == "time") {
    ++live.time_requests;
    std::string body;
    JsonObject o(body);
    o.field("serverTime", now).close();
    return ok_answer(std::move(body));
  }
  if (m == "exchangeInfo") return exchange_info(params);
  if (m == "depth") return depth(params);
  if (m == "ticker.book") return book_ticker(params);
  if (m == "session.status") return ok_answer(session_status(rec, now));
  if (m == "session.logout") {
    // Also succeeds without a logon. The entries in user_subscriptions are left as they are.
    rec.logon = nullptr;
    rec.authorized_since = 0;
    return ok_answer(session_status(rec, now));
  }
  if (m == "session.logon") {
    const auto key = find_param(params, "apiKey");
    const auto signature = find_param(params, "signature");
    const AuthResult r = authenticate(auth_accounts, auth, key.value_or(std::string_view()), params, now,
                                      signature_payload(params), signature.value_or(std::string_view()));
    if (r.error) return *r.error;
    // Checked after authentication, so a failed signature gets its own error first. An account
    // without an Ed25519 key can sign single requests but cannot log on.
    if (!r.account->ed25519) {
      return error_answer(400, -4056, "HMAC_SHA256 API key is not supported. Only Ed25519 keys are supported.");
    }
    // The record keeps a pointer, not a copy, so the account entry must stay in place while the
    // session is logged on. A second logon replaces the first.
    rec.logon = r.account;
    rec.authorized_since = now;
    ++live.logons;
    return ok_answer(session_status(rec, now));
  }
  if (m == "userDataStream.subscribe") {
    if (rec.logon == nullptr) return error_answer(401, -1002, "You are not authorized to execute this request.");
    return subscribe_user_data(rec, rec.logon->id);
  }
  if (m == "userDataStream.unsubscribe") {
    int64_t id = 0;
    const auto v = find_param(params, "subscriptionId");
    // With subscriptions 0, 1 and 2, the id "1" leaves 0 and 2, and an id that matches none
    // removes nothing. Without a readable id all are dropped.
    if (v && parse_int_param(*v, id)) {
      std::erase_if(rec.user_subscriptions, [id](const UserDataSubscription& s) { return s.id == id; });
    } else {
      rec.user_subscriptions.clear();
    }
    return ok_answer("{}");
  }
  if (!needs_account(m)) return error_answer(400, -1020, "This operation is not supported.");

  // A logged-on session needs only a fresh timestamp unless the request signs itself.
  const SimAccountAuth* who = nullptr;
  const auto key = present_param(params, "apiKey");
  const auto signature = present_param(params, "signature");
  // Giving either a key or a signature leads to full authentication even when logged on, so such a
  // request may act for another account than the session's.
  if (rec.logon != nullptr && !key && !signature) {
    if (auto refused = check_timestamp(auth, params, now)) return *refused;
    who = rec.logon;
  } else {
    const AuthResult r = authenticate(auth_accounts, auth, key.value_or(std::string_view()), params, now,
                                      signature_payload(params), signature.value_or(std::string_view()));
    if (r.error) return *r.error;
    who = r.account;
  }
  SimAccount& account = account_of(who->id);
  if (m == "userDataStream.subscribe.signature") return subscribe_user_data(rec, who->id);
  if (m == "order.place") return new_order(account, params, false);
  if (m == "order.test") return new_order(account, params, true);
  if (m == "order.cancel") return cancel_order_request(account, params);
  if (m == "order.cancelReplace") return cancel_replace(account, params);
  if (m == "order.amend.keepPriority") return amend_keep_priority(account, params);
  if (m == "order.status") return query_order(account, params);
  if (m == "openOrders.status") return open_orders_request(account, params);
  if (m == "openOrders.cancelAll") return cancel_open_orders(account, params);
  // Only account.status can get here, as needs_account has refused every other name.
  return account_info(account, params);
}

// Ids count up from 0 within the session and are not given out again: after 0 and 1, dropping 1
// makes the next one 2. Subscribing the same account twice yields two entries.
ApiAnswer SimExchangeServer::Impl::subscribe_user_data(SessionRecord& rec, uint16_t account) {
  const int64_t id = rec.next_subscription_id++;
  rec.user_subscriptions.push_back(UserDataSubscription{id, account});
  std::string body;
  JsonObject o(body);
  o.field("subscriptionId", id).close();
  return ok_answer(std::move(body));
}

}  // namespace quovix::sim::server
