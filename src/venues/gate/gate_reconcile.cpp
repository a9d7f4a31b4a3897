// Reconcile rounds (open orders per contract, positions, the account's balance) and the
// blocking fee query.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gate_account_side.hpp"
#include "gate_links.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"
#include "quovix/venues/rest/blocking_http.hpp"

namespace quovix::venues::gate {
namespace {

constexpr std::size_t kRcPageRows = 100;
// Full pages a round reads over all its contracts; the last of them fails it.
constexpr uint64_t kRcMaxPages = 40;
constexpr std::size_t kRcBodyQuote = 120;
constexpr std::size_t kRcFeeBodyQuote = 200;
constexpr std::string_view kRcDualLabel = "POSITION_DUAL_MODE";
constexpr std::string_view kRcDualMessage = "dual-mode position";

bool rc_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

std::string rc_failure_text(const net::HttpResponse& r) {
  return fmt::format("status={} err={} {}", r.status, net::net_error_name(r.error),
                     std::string_view(r.body).substr(0, kRcBodyQuote));
}

std::string rc_decimal(int64_t v) {
  char text[kDecimal8MaxChars];
  return std::string(text, format_decimal8(v, text));
}

RestRequest rc_get(std::string_view settle, std::string_view endpoint, std::string query) {
  RestRequest r;
  r.method = "GET";
  r.path.reserve(kFuturesPathPrefix.size() + settle.size() + endpoint.size());
  r.path.append(kFuturesPathPrefix).append(settle).append(endpoint);
  r.query = std::move(query);
  return r;
}

BlockingHttp rc_blocking_http(const GateUsdtVenueConfig& c) {
  return BlockingHttp(c.rest_url, gate_blocking_options(c));
}

}  // namespace

template <class OnReply>
bool GateUsdtVenue::AccountSide::signed_get(GateUsdtVenue& v, std::string_view endpoint,
                                            std::string query, OnReply on_reply) {
  const RestRequest req = rc_get(v.config_.settle, endpoint, std::move(query));
  const std::string headers = v.signed_headers(req);
  if (headers.empty()) return false;
  return v.send_rest("GET", rest_target(req), headers, {},
                     [&v, alive = std::weak_ptr<int>(v.alive_token()),
                      on_reply = std::move(on_reply)](const net::HttpResponse& r) {
                       if (alive.expired()) return;
                       on_reply(v, r);
                     });
}

void GateUsdtVenue::AccountSideDelete::operator()(AccountSide* p) const noexcept { delete p; }

GateUsdtVenue::AccountSide& GateUsdtVenue::account_side() {
  if (!account_) account_.reset(new AccountSide());
  return *account_;
}

void GateUsdtVenue::request_reconcile() { reconcile_.request(kReconcileOrdinary); }

void GateUsdtVenue::list_shadows(std::vector<ShadowRef>& out) {
  orders_.for_each([&out](uint64_t id, const WorkingOrder& s) {
    out.push_back(ShadowRef{id, s.mark_seq});
  });
}

void GateUsdtVenue::drop_shadow(uint64_t client_order_id) { erase_shadow(client_order_id); }

// The driver publishes into the event ring and books the assets of the instrument table
// it was attached with; attach may have brought new ones since the last round.
// ---- open orders ----

bool GateUsdtVenue::fetch_snapshot(uint64_t round) {
  if (connected_ == 0 || !has_rest_road() || rest_hard_stop_ != 0) return false;
  try {
    AccountSide& st = account_side();
    st.positions.clear();
    st.order_rows.clear();
    st.open_order_pages = 0;
    st.page_edge.clear();
  } catch (const std::exception&) {
    return false;  // no memory: the driver asks again later
  }
  if (subscribed_.empty()) return request_positions(round);
  return request_open_orders_page(round, 0, 0);
}

bool GateUsdtVenue::request_open_orders_page(uint64_t round, uint64_t index, int32_t offset) {
  if (connected_ == 0 || !has_rest_road() || rest_hard_stop_ != 0) return false;
  if (index >= subscribed_.size()) return false;
  try {
    const uint32_t id = subscribed_[index];
    const std::string_view contract = symbols_ != nullptr && id < InstrumentIndex::kMaxInstruments
                                          ? symbols_->upper(id)
                                          : std::string_view{};
    std::string query = "status=open";
    if (!contract.empty()) query.append("&contract=").append(contract);
    query.append("&limit=").append(std::to_string(kRcPageRows));
    if (offset > 0) query.append("&offset=").append(std::to_string(offset));
    return AccountSide::signed_get(
        *this, "/orders", std::move(query),
        [round, index, offset](GateUsdtVenue& v, const net::HttpResponse& r) {
          AccountSide::open_orders_reply(v, round, index, offset, r);
        });
  } catch (const std::exception&) {
    return false;
  }
}

void GateUsdtVenue::AccountSide::open_orders_reply(GateUsdtVenue& v, uint64_t round, uint64_t index,
                                                   int32_t offset,
                                                   const net::HttpResponse& response) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  if (!driver.in_flight() || driver.round() != round) return;
  v.note_rest_reply(response);
  try {
    AccountSide& st = v.account_side();
    st.order_rows.clear();
    if (!rc_ok(response)) {
      ++v.rest_failures_;
      QUOVIX_LOG_WARN("{}: GET orders?status=open failed: status={} err={} {}", v.config_.name,
                      response.status, net::net_error_name(response.error),
                      std::string_view(response.body).substr(0, kRcBodyQuote));
      driver.on_snapshot_reply(round, false);
      return;
    }
    // Nothing of a page is booked unless all of it reads.
    if (std::string error = parse_open_orders(response.body, st.order_rows); !error.empty()) {
      st.order_rows.clear();
      ++v.rest_failures_;
      QUOVIX_LOG_WARN("{}: open orders reply rejected ({})", v.config_.name, error);
      driver.on_snapshot_reply(round, false);
      return;
    }
    // Gate pages by offset alone, and an order that ends between two pages shifts the
    // rest forward: an order would be skipped and then taken for gone. Each next page
    // starts with the last row of the one before, and a listing whose pages do not agree
    // on that row is not used.
    const bool next_page = offset > 0;
    if (next_page && (st.order_rows.empty() || st.order_rows.front().id != st.page_edge)) {
      st.order_rows.clear();
      QUOVIX_LOG_WARN("{}: open orders changed between two pages (offset {}); the listing is "
                      "not used",
                      v.config_.name, offset);
      driver.on_snapshot_reply(round, false);
      return;
    }
    for (std::size_t k = next_page ? 1 : 0; k < st.order_rows.size(); ++k) {
      add_open_order(v, st.order_rows[k]);
    }
    // Rows of contracts this session does not trade still count for the paging.
    const std::size_t rows = st.order_rows.size();
    if (rows >= kRcPageRows) st.page_edge = st.order_rows.back().id;
    st.order_rows.clear();
    bool asked = false;
    if (rows >= kRcPageRows) {
      if (++st.open_order_pages >= kRcMaxPages) {
        QUOVIX_LOG_WARN("{}: more than {} pages of open orders", v.config_.name, kRcMaxPages);
        driver.on_snapshot_reply(round, false);
        return;
      }
      asked = v.request_open_orders_page(round, index,
                                         offset + static_cast<int32_t>(kRcPageRows) - 1);
    } else if (index + 1 < v.subscribed_.size()) {
      asked = v.request_open_orders_page(round, index + 1, 0);
    } else {
      asked = v.request_positions(round);
    }
    if (!asked) driver.on_snapshot_reply(round, false);
  } catch (const std::exception&) {
    ++v.rest_failures_;
    driver.on_snapshot_reply(round, false);
  }
}

void GateUsdtVenue::AccountSide::add_open_order(GateUsdtVenue& v,
                                                const OpenOrderEntry& row) noexcept {
  if (v.symbols_ == nullptr) return;
  const int32_t found = v.symbols_->find(v.venue_id_.get(), row.contract);
  if (found < 0) return;
  ReconcileRecord& r = v.reconcile_.add_order_row(static_cast<uint32_t>(found));
  const int64_t size = row.size.magnitude;
  const int64_t left = row.left.magnitude;
  r.side = row.size.non_negative ? 0 : 1;
  r.qty = size;
  r.filled = left < size ? size - left : 0;
  r.status = left < size ? 2 : 1;
  r.price = row.price;
  const std::size_t len = std::min(row.id.size(), sizeof r.venue_order_id);
  std::memcpy(r.venue_order_id, row.id.data(), len);
  r.venue_order_id_len = static_cast<uint8_t>(len);
  const OrderText text = decode_order_text(row.text);
  r.client_order_id = text.ok ? v.current_client_id(text.client_order_id) : 0;
}

// ---- positions ----

bool GateUsdtVenue::request_positions(uint64_t round) {
  if (connected_ == 0 || !has_rest_road() || rest_hard_stop_ != 0) return false;
  try {
    return AccountSide::signed_get(*this, "/positions", "holding=true",
                                   [round](GateUsdtVenue& v, const net::HttpResponse& r) {
                                     AccountSide::positions_reply(v, round, r);
                                   });
  } catch (const std::exception&) {
    return false;
  }
}

void GateUsdtVenue::AccountSide::positions_reply(GateUsdtVenue& v, uint64_t round,
                                                 const net::HttpResponse& response) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  if (!driver.in_flight() || driver.round() != round) return;
  v.note_rest_reply(response);
  bool dual = false;
  try {
    AccountSide& st = v.account_side();
    st.positions.clear();
    std::string error =
        rc_ok(response) ? parse_positions(response.body, st.positions) : rc_failure_text(response);
    if (!error.empty()) {
      st.positions.clear();
      ++v.rest_failures_;
      QUOVIX_LOG_WARN("{}: GET positions failed ({})", v.config_.name, error);
      driver.on_snapshot_reply(round, false);
      return;
    }
    dual = book_positions(v);
    st.positions.clear();
  } catch (const std::exception& e) {
    ++v.rest_failures_;
    QUOVIX_LOG_WARN("{}: GET positions failed ({})", v.config_.name, e.what());
    driver.on_snapshot_reply(round, false);
    return;
  }
  driver.on_snapshot_reply(round, true);
  if (dual) {
    QUOVIX_LOG_ERROR("{}: positions report a dual-mode position", v.config_.name);
    v.apply_error_class(ErrorClass::Fatal, kRcDualLabel, kRcDualMessage, 0);
  }
}

bool GateUsdtVenue::AccountSide::book_positions(GateUsdtVenue& v) {
  const AccountSide& st = v.account_side();
  bool dual = false;
  for (const uint32_t id : v.subscribed_) {
    const std::string_view symbol = v.symbols_ != nullptr && id < InstrumentIndex::kMaxInstruments
                                        ? v.symbols_->upper(id)
                                        : std::string_view{};
    if (symbol.empty()) continue;
    int64_t position = 0;
    int64_t entry = 0;
    for (const PositionEntry& p : st.positions) {
      if (!iequals(p.contract, symbol)) continue;
      if (p.mode.empty() || p.mode == "single") {
        position = p.size.non_negative ? p.size.magnitude : -p.size.magnitude;
        entry = p.entry_price;
      } else if (p.size.magnitude != 0) {
        dual = true;
      }
    }
    v.reconcile_.add_position_row(id, position, entry);
    if (PositionWatch* w = v.position_watch(id)) {
      w->fills_position = position;
      w->channel_position = position;
      w->channel_entry_price = entry;
      w->pending = 0;
    }
    QUOVIX_LOG_INFO("{}: {} position {} @ {}", v.config_.name, symbol, rc_decimal(position),
                    rc_decimal(entry));
  }
  return dual;
}

// ---- balances ----

bool GateUsdtVenue::fetch_balances(uint64_t round) {
  if (connected_ == 0 || !has_rest_road() || rest_hard_stop_ != 0) return false;
  queue_balance_request(reconcile_, round, [this, round] {
    return AccountSide::signed_get(*this, "/accounts", {},
                                   [round](GateUsdtVenue& v, const net::HttpResponse& r) {
                                     AccountSide::accounts_reply(v, round, r);
                                   });
  });
  return true;
}

void GateUsdtVenue::AccountSide::accounts_reply(GateUsdtVenue& v, uint64_t round,
                                                const net::HttpResponse& response) noexcept {
  ReconcileDriver& driver = v.reconcile_;
  if (!driver.balance_in_flight() || driver.balance_round() != round) return;
  v.note_rest_reply(response);
  try {
    AccountInfo account;
    std::string error;
    if (!rc_ok(response)) {
      error = fmt::format("status={} err={}", response.status, net::net_error_name(response.error));
    } else {
      error = parse_account(response.body, account);
    }
    if (!error.empty()) {
      ++v.rest_failures_;
      QUOVIX_LOG_WARN("{}: GET accounts failed ({})", v.config_.name, error);
      driver.on_balances_reply(round, false, 0);
      return;
    }
    if (v.account_user_.empty()) v.account_user_ = account.user;
    std::string asset = account.currency;
    if (asset.empty()) {
      asset = v.config_.settle;
      for (char& c : asset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    BalanceValues values;
    values.free = account.free;
    values.locked = account.locked;
    values.total = account.wallet;
    values.equity = account.equity;
    values.maintenance = account.maintenance_margin;
    driver.add_balance(asset, values);
    driver.on_balances_reply(round, true, v.venue_now_ms());
  } catch (const std::exception&) {
    ++v.rest_failures_;
    driver.on_balances_reply(round, false, 0);
  }
}

// ---- fee rates ----

VenueOutcome<std::vector<FeeRow>> GateUsdtVenue::fetch_fees(InstrumentTable& instruments) {
  using Out = VenueOutcome<std::vector<FeeRow>>;
  const std::string& name = config_.name;
  if (!config_.fetch_fees || config_.dry_run || !credentials_.complete()) return {};
  try {
    const BlockingHttp http = rc_blocking_http(config_);
    const RestRequest req = fee_request(config_.settle);
    const HttpReply reply = http.perform("GET", rest_target(req), signed_headers(req), {});
    if (!reply.error.empty() || reply.status < 200 || reply.status > 299) {
      return Out::failure(fmt::format("{}: GET fee failed: HTTP {} {}", name, reply.status,
                                      reply.error.empty()
                                          ? std::string_view(reply.body).substr(0, kRcFeeBodyQuote)
                                          : std::string_view(reply.error)));
    }
    Out out;
    if (std::string error = parse_fee_rates(reply.body, instruments, venue_id_.get(), out.value);
        !error.empty()) {
      return Out::failure(fmt::format("{}: {}", name, error));
    }
    return out;
  } catch (const std::exception& e) {
    return Out::failure(fmt::format("{}: fee query failed: {}", name, e.what()));
  }
}

}  // namespace quovix::venues::gate
