// REST dispatch: weight, authentication, the small endpoints (ping, time, trade list,
// commission, listenKeys) and the rate-limit headers.

#include <openssl/rand.h>

#include <stdexcept>
#include <string>

#include "quovix/net/hmac.hpp"

#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {

const RestRoute kRestRoutes[kRestEndpoints] = {
    {"GET", "/api/v3/ping", RestEndpoint::Ping},
    {"GET", "/api/v3/time", RestEndpoint::Time},
    {"GET", "/api/v3/exchangeInfo", RestEndpoint::ExchangeInfo},
    {"GET", "/api/v3/depth", RestEndpoint::Depth},
    {"GET", "/api/v3/ticker/bookTicker", RestEndpoint::BookTicker},
    {"GET", "/api/v3/account", RestEndpoint::Account},
    {"POST", "/api/v3/order", RestEndpoint::NewOrder},
    {"POST", "/api/v3/order/test", RestEndpoint::TestOrder},
    {"DELETE", "/api/v3/order", RestEndpoint::CancelOrder},
    {"GET", "/api/v3/order", RestEndpoint::QueryOrder},
    {"POST", "/api/v3/order/cancelReplace", RestEndpoint::CancelReplace},
    {"PUT", "/api/v3/order/amend/keepPriority", RestEndpoint::AmendKeepPriority},
    {"GET", "/api/v3/openOrders", RestEndpoint::OpenOrders},
    {"GET", "/api/v3/myTrades", RestEndpoint::MyTrades},
    {"GET", "/api/v3/account/commission", RestEndpoint::Commission},
    {"DELETE", "/api/v3/openOrders", RestEndpoint::CancelOpenOrders},
    {"POST", "/api/v3/userDataStream", RestEndpoint::ListenKeyCreate},
    {"PUT", "/api/v3/userDataStream", RestEndpoint::ListenKeyKeepalive},
    {"DELETE", "/api/v3/userDataStream", RestEndpoint::ListenKeyDelete},
};

int64_t window_start(int64_t t, int64_t length) noexcept {
  int64_t r = t % length;
  if (r < 0) r += length;
  return t - r;
}

int64_t depth_request_weight(const RequestParams& params) {
  int64_t limit = 0;
  const auto v = find_param(params, "limit");
  if (!v || !parse_int_param(*v, limit) || limit <= 100) return 5;
  if (limit <= 500) return 25;
  if (limit <= 1000) return 50;
  return 250;
}

int64_t rest_weight(RestEndpoint ep, const RequestParams& params) {
  switch (ep) {
    case RestEndpoint::Ping:
    case RestEndpoint::Time:
    case RestEndpoint::NewOrder:
    case RestEndpoint::TestOrder:
    case RestEndpoint::CancelOrder:
    case RestEndpoint::CancelReplace:
    case RestEndpoint::CancelOpenOrders: return 1;
    case RestEndpoint::ExchangeInfo:
    case RestEndpoint::Account:
    case RestEndpoint::Commission: return 20;
    case RestEndpoint::Depth: return depth_request_weight(params);
    case RestEndpoint::BookTicker:
    case RestEndpoint::ListenKeyCreate:
    case RestEndpoint::ListenKeyKeepalive:
    case RestEndpoint::ListenKeyDelete: return 2;
    case RestEndpoint::QueryOrder:
    case RestEndpoint::AmendKeepPriority: return 4;
    case RestEndpoint::OpenOrders: return present_param(params, "symbol") ? 6 : 80;
    case RestEndpoint::MyTrades: return present_param(params, "orderId") ? 5 : 20;
  }
  return 1;
}

namespace {

bool is_signed(RestEndpoint ep) {
  const int n = static_cast<int>(ep);
  return n >= 5 && n <= 15;
}

bool has_order_counts(RestEndpoint ep) {
  switch (ep) {
    case RestEndpoint::NewOrder:
    case RestEndpoint::TestOrder:
    case RestEndpoint::CancelOrder:
    case RestEndpoint::CancelReplace:
    case RestEndpoint::AmendKeepPriority:
    case RestEndpoint::CancelOpenOrders: return true;
    default: return false;
  }
}

ApiAnswer ok_answer(std::string body) {
  ApiAnswer a;
  a.body = std::move(body);
  return a;
}

// A rate: the fee in millionths written as a fraction with 8 places (1 bp: 0.00010000).
void fee_rate_field(JsonObject& o, std::string_view name, int32_t fee) { o.field_dec(name, int64_t{fee} * 100); }

void zero_commission(std::string& out) {
  JsonObject o(out);
  o.field_dec("maker", 0).field_dec("taker", 0).field_dec("buyer", 0).field_dec("seller", 0).close();
}

}  // namespace

// The key alone opens the account's user-data stream, so it carries 72 random bits.
std::string SimExchangeServer::Impl::random_listen_key() {
  std::string key = next_token("quietboxword");
  uint8_t bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("listenKey: RAND_bytes failed");
  char hex[36];
  net::hex_lower(bytes, sizeof bytes, hex);
  key.append(hex, sizeof hex);
  return key;
}

int64_t SimExchangeServer::Impl::window_count(SimAccount::Window& w, int64_t now) noexcept {
  const int64_t start = window_start(now, w.length_ms);
  if (start != w.start) {
    w.start = start;
    w.count = 0;
  }
  return w.count;
}

ApiAnswer SimExchangeServer::Impl::weight_limit_answer(int64_t now, bool ws_api) {
  ++live.rate_limited;
  const int64_t end = window_start(now, 60'000) + 60'000;
  const int64_t left = end - now;
  const std::string msg = "Too much request weight used; current limit is " +
                          std::to_string(settings.weight_per_minute) +
                          " request weight per 1 MINUTE. Please use WebSocket Streams for live updates to avoid "
                          "polling the API.";
  ApiAnswer a;
  a.status = 429;
  a.error = true;
  if (ws_api) {
    std::string& out = a.body;
    JsonObject o(out);
    o.field("code", -1003).field_str("msg", msg).key("data");
    JsonObject d(out);
    d.field("serverTime", now).field("retryAfter", end).close();
    o.close();
  } else {
    a.body = json_error_body(-1003, msg);
  }
  a.retry_after_s = left <= 1'000 ? 1 : (left + 999) / 1'000;
  return a;
}

net::HttpServerResponse SimExchangeServer::Impl::dispatch_rest(RestEndpoint ep, const net::HttpRequest& request) {
  ++live.rest;
  if (rest_unresponsive) {
    ++live.rest_dropped;
    net::HttpServerResponse none;
    none.status = 0;
    return none;
  }
  const int64_t now = now_ms();
  RequestParams params;
  append_form_params(params, request.query);
  if (!request.body.empty()) append_form_params(params, request.body);

  begin_user_batch(0);
  ApiAnswer answer;
  if (rate_limit_next > 0) {
    --rate_limit_next;
    answer = weight_limit_answer(now, false);
  } else {
    const int64_t weight = rest_weight(ep, params);
    const int64_t start = window_start(now, 60'000);
    if (start != weight_window_start) {
      weight_window_start = start;
      weight_used = weight;
    } else {
      weight_used += weight;
    }
    if (weight_used > static_cast<int64_t>(settings.weight_per_minute)) {
      answer = weight_limit_answer(now, false);
    } else if (is_signed(ep)) {
      const SignedText signed_text = build_signed_text(request.query, request.body);
      const AuthResult auth_result = authenticate(auth_accounts, auth, request.header("X-MBX-APIKEY"), params, now,
                                                  signed_text.text, signed_text.signature);
      if (auth_result.error) {
        answer = *auth_result.error;
      } else {
        SimAccount& account = accounts[0];
        switch (ep) {
          case RestEndpoint::Account: answer = account_info(account, params); break;
          case RestEndpoint::NewOrder: answer = new_order(account, params, false); break;
          case RestEndpoint::TestOrder: answer = new_order(account, params, true); break;
          case RestEndpoint::CancelOrder: answer = cancel_order_request(account, params); break;
          case RestEndpoint::QueryOrder: answer = query_order(account, params); break;
          case RestEndpoint::CancelReplace: answer = cancel_replace(account, params); break;
          case RestEndpoint::AmendKeepPriority: answer = amend_keep_priority(account, params); break;
          case RestEndpoint::OpenOrders: answer = open_orders_request(account, params); break;
          case RestEndpoint::MyTrades: answer = handle_my_trades(account, params); break;
          case RestEndpoint::Commission: answer = handle_commission(params); break;
          case RestEndpoint::CancelOpenOrders: answer = cancel_open_orders(account, params); break;
          default: answer = error_answer(404, -1000, "Unknown endpoint.");
        }
      }
    } else {
      switch (ep) {
        case RestEndpoint::Ping: answer = ok_answer("{}"); break;
        case RestEndpoint::Time: {
          ++live.time_requests;
          std::string body;
          JsonObject o(body);
          o.field("serverTime", now).close();
          answer = ok_answer(std::move(body));
          break;
        }
        case RestEndpoint::ExchangeInfo: answer = exchange_info(params); break;
        case RestEndpoint::Depth: answer = depth(params); break;
        case RestEndpoint::BookTicker: answer = book_ticker(params); break;
        case RestEndpoint::ListenKeyCreate:
        case RestEndpoint::ListenKeyKeepalive:
        case RestEndpoint::ListenKeyDelete: answer = handle_listen_key(ep, request, params, now); break;
        default: answer = error_answer(404, -1000, "Unknown endpoint.");
      }
    }
  }

  flush_user_events();

  net::HttpServerResponse r;
  r.status = answer.status;
  r.content_type = "application/json";
  r.body = std::move(answer.body);
  if (window_start(now, 60'000) != weight_window_start) {
    weight_window_start = window_start(now, 60'000);
    weight_used = 0;
  }
  r.headers.emplace_back("X-MBX-USED-WEIGHT-1M", std::to_string(weight_used));
  if (has_order_counts(ep)) {
    SimAccount& a = accounts[0];
    r.headers.emplace_back("X-MBX-ORDER-COUNT-10S", std::to_string(window_count(a.orders_10s, now)));
    r.headers.emplace_back("X-MBX-ORDER-COUNT-1D", std::to_string(window_count(a.orders_day, now)));
  }
  if (answer.status == 429 && answer.retry_after_s > 0) {
    r.headers.emplace_back("Retry-After", std::to_string(answer.retry_after_s));
  }
  return r;
}

ApiAnswer SimExchangeServer::Impl::handle_my_trades(const SimAccount& account, const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  auto read = [&](std::string_view name, int64_t& v) {
    const auto t = find_param(params, name);
    v = 0;
    return t && parse_int_param(*t, v) ? true : (v = 0, false);
  };
  int64_t from_id = 0, start_time = 0, end_time = 0, limit = 0;
  read("fromId", from_id);
  read("startTime", start_time);
  const bool end_given = read("endTime", end_time);
  if (end_given) {
    if (from_id > 0 && (start_time > 0 || end_time > 0)) {
      return error_answer(400, -1128, "Combination of optional parameters invalid.");
    }
    if (start_time > 0 && end_time > 0 && end_time - start_time > 86'400'000) {
      return error_answer(400, -1127, "More than 24 hours between startTime and endTime.");
    }
  } else if (from_id > 0 && start_time > 0) {
    return error_answer(400, -1128, "Combination of optional parameters invalid.");
  }
  if (!read("limit", limit)) limit = 500;
  else if (limit < 1 || limit > 1000) limit = 1000;
  ++live.trade_list_requests;

  const SimInstrument& in = instruments[static_cast<std::size_t>(index)];
  std::string out = "[";
  int64_t taken = 0;
  for (const TradeRecord& t : trades) {
    if (taken >= limit) break;
    if (t.account != account.auth.id || t.instrument != static_cast<uint32_t>(index)) continue;
    if (from_id > 0 && t.trade_id < from_id) continue;
    if (start_time > 0 && t.time_ms < start_time) continue;
    if (end_time > 0 && t.time_ms > end_time) continue;
    if (taken++ > 0) out.push_back(',');
    const auto quote = static_cast<int64_t>(static_cast<__int128>(t.price) * t.qty / 100'000'000);
    JsonObject o(out);
    o.field_str("symbol", in.symbol).field("id", t.trade_id).field("orderId", t.order_id).field("orderListId", -1);
    o.field_dec("price", t.price).field_dec("qty", t.qty).field_dec("quoteQty", quote);
    o.field_dec("commission", t.commission).field_str("commissionAsset", in.quote).field("time", t.time_ms);
    o.field_bool("isBuyer", t.buyer).field_bool("isMaker", t.maker).field_bool("isBestMatch", true).close();
  }
  out.push_back(']');
  return ok_answer(std::move(out));
}

ApiAnswer SimExchangeServer::Impl::handle_commission(const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  std::string out;
  JsonObject o(out);
  o.field_str("symbol", instruments[static_cast<std::size_t>(index)].symbol).key("standardCommission");
  {
    JsonObject s(out);
    fee_rate_field(s, "maker", maker_fee);
    fee_rate_field(s, "taker", taker_fee);
    s.field_dec("buyer", 0).field_dec("seller", 0).close();
  }
  o.key("specialCommission");
  zero_commission(out);
  o.key("taxCommission");
  zero_commission(out);
  o.key("discount");
  {
    JsonObject d(out);
    d.field_bool("enabledForAccount", false).field_bool("enabledForSymbol", false);
    d.field_str("discountAsset", "BNB").field_dec("discount", 0).close();
  }
  o.close();
  return ok_answer(std::move(out));
}

ApiAnswer SimExchangeServer::Impl::handle_listen_key(RestEndpoint ep, const net::HttpRequest& request,
                                                     const RequestParams& params, int64_t now) {
  const std::string_view key = request.header("X-MBX-APIKEY");
  if (key.empty()) return error_answer(401, -2014, "API-key format invalid.");
  const SimAccountAuth* account = find_account(auth_accounts, key);
  if (account == nullptr) return error_answer(401, -2015, "Invalid API-key, IP, or permissions for action.");
  const int64_t expiry = now + static_cast<int64_t>(settings.listen_key_validity_ms);
  if (ep == RestEndpoint::ListenKeyCreate) {
    std::string found;
    for (const auto& [k, entry] : listen_keys) {
      if (entry.account == account->id) found = k;
    }
    if (found.empty()) found = random_listen_key();
    listen_keys[found] = ListenKeyEntry{account->id, expiry};
    std::string out;
    JsonObject o(out);
    o.field_str("listenKey", found).close();
    return ok_answer(std::move(out));
  }
  const auto lk = present_param(params, "listenKey");
  if (!lk) return error_answer(400, -1102, mandatory_param_message("listenKey"));
  const auto it = listen_keys.find(std::string(*lk));
  if (it == listen_keys.end() || it->second.account != account->id) {
    return error_answer(400, -1125, "This listenKey does not exist.");
  }
  if (ep == RestEndpoint::ListenKeyKeepalive) {
    it->second.expiry_ms = expiry;
  } else {
    const std::string deleted = it->first;
    listen_keys.erase(it);
    close_listen_key_sessions(deleted, nullptr);
  }
  return ok_answer("{}");
}

}  // namespace quovix::sim::server
