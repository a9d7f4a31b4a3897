// The private connection: auth on every upgrade, the topic subscription after a successful
// auth, Live once the venue acknowledged it, disconnect cancel-all armed after every
// subscription, and the frames of the order, execution, position and wallet topics turned
// into engine events. Venue thread only; the frame path allocates nothing and never throws.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bybit_account_state.hpp"
#include "bybit_links.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "venues/bybit/account_readers.hpp"
#include "venues/bybit/order_replies.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;

// An item needs at most this much room; below it the batch is published and restarted.
constexpr uint32_t kPrivItemRoom = 256;
constexpr std::size_t kPrivHandoverAt = 56;
constexpr std::size_t kPrivClientAt = 64;
constexpr std::string_view kPrivDcpPath = "/v5/order/disconnected-cancel-all";

// Appends text to out at len; false when it does not fit.
bool priv_put(char* out, std::size_t capacity, std::size_t& len, std::string_view text) noexcept {
  if (capacity - len < text.size()) return false;
  std::memcpy(out + len, text.data(), text.size());
  len += text.size();
  return true;
}

}  // namespace

// ---- frames the venue writes ----

std::size_t BybitVenue::write_private_subscription(char* out, std::size_t capacity) const noexcept {
  const bool linear = config_.category == BybitCategory::Linear;
  std::size_t len = 0;
  bool ok = priv_put(out, capacity, len,
                     R"({"req_id":"private","op":"subscribe","args":["order","execution",)");
  ok = ok && priv_put(out, capacity, len, linear ? R"("position","wallet")" : R"("wallet")");
  if (config_.dead_mans_switch_s >= 1) {
    ok = ok && priv_put(out, capacity, len, linear ? R"(,"dcp.future")" : R"(,"dcp.spot")");
  }
  ok = ok && priv_put(out, capacity, len, "]}");
  return ok ? len : 0;
}

std::size_t BybitVenue::write_dcp_body(char* out, std::size_t capacity) const noexcept {
  const bool linear = config_.category == BybitCategory::Linear;
  char digits[kIntMaxChars];
  const std::size_t n = format_int(config_.dead_mans_switch_s, digits);
  std::size_t len = 0;
  bool ok = priv_put(out, capacity, len, R"({"product":")");
  ok = ok && priv_put(out, capacity, len, linear ? "DERIVATIVES" : "SPOT");
  ok = ok && priv_put(out, capacity, len, R"(","timeWindow":)");
  ok = ok && priv_put(out, capacity, len, std::string_view(digits, n));
  ok = ok && priv_put(out, capacity, len, "}");
  return ok ? len : 0;
}

// ---- the connection ----

void BybitVenue::open_private_connection() {
  // The configuration derives the URL from ws_url; only a hand-built one lacks it.
  if (reactor_ == nullptr || config_.ws_private_url.empty()) return;
  Links& l = links();
  net::ConnectionOptions options = connection_options(config_.ws_private_url, true, true);
  l.priv.destroy();
  const bool secure = tls_url(options.url);
  l.priv.build(*reactor_, std::move(options), l.private_handler, secure);
  l.priv.start();
}

void BybitVenue::close_private_connection() noexcept {
  if (links_) links_->priv.stop();
}

void BybitVenue::send_private_ping() noexcept {
  if (!links_) return;
  const uint8_t state = links_->priv.state();
  if (state != static_cast<uint8_t>(net::ConnectionState::Live) &&
      state != static_cast<uint8_t>(net::ConnectionState::Stale)) {
    return;
  }
  constexpr std::string_view kPing = R"({"req_id":"ping","op":"ping"})";
  std::memcpy(frame_, kPing.data(), kPing.size());
  (void)send_private_frame(frame_, kPing.size());
}

// A topic figure that has disagreed with the fills for a second wins: the engine's
// position follows the venue's.
void BybitVenue::check_positions(int64_t now) noexcept {
  if (config_.category != BybitCategory::Linear || event_writer_ == nullptr ||
      reconcile_.in_flight() || reconcile_.replaying() || reconcile_.retry_at() != 0 ||
      exec_replay_.running()) {
    return;
  }
  for (const uint32_t id : subscribed_) {
    if (id >= kBybitInstruments) continue;
    PositionWatch& w = positions_[id];
    if (w.stream_seen == 0 || now - w.changed_ns <= 999'999'999) continue;
    w.stream_seen = 0;
    if (w.stream_position == w.fills_position) continue;
    char topic[kDecimal8MaxChars];
    char fills[kDecimal8MaxChars];
    QUOVIX_LOG_WARN(
        "{}: {} position {} from the position topic differs from the fills ({}); correcting the "
        "engine",
        config_.name, symbols_ != nullptr ? symbols_->upper(id) : std::string_view(),
        std::string_view(topic, format_decimal8(w.stream_position, topic)),
        std::string_view(fills, format_decimal8(w.fills_position, fills)));
    if (emit_position(*event_writer_, venue_id_, InstrumentId{id}, w.stream_position,
                      w.stream_entry_price)) {
      ++status_.order_events;
    }
    w.fills_position = w.stream_position;
  }
}

bool BybitVenue::send_private_frame(const char* data, std::size_t len) noexcept {
  if (!links_) return false;
  uint64_t& failures = links_->send_failures[kSlotPrivate];
  const uint64_t before = failures;
  const bool sent = links_->priv.send_text(data, len, failures);
  status_.send_failures += static_cast<int64_t>(failures - before);
  return sent;
}

void BybitVenue::on_private_state(uint8_t connection_state) noexcept {
  if (connection_state == static_cast<uint8_t>(net::ConnectionState::Upgraded) && links_) {
    (void)send_auth(links_->priv);
  }
  const uint8_t before = private_link_;
  const UserLinkChange change = user_link_step(private_link_, status_.user_state, connection_state);
  const auto publish = [this](LinkState state) {
    if (event_writer_ != nullptr) {
      (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private, state);
    }
  };
  if (change == UserLinkChange::Live) {
    publish(static_cast<LinkState>(kLinkLive));
    QUOVIX_LOG_INFO("{}: private channel -> Live", config_.name);
    if (private_once_live_ != 0) {
      exec_replay_.link_back();
      ask_round(kReconcileOrdinary);
    }
  } else if (change == UserLinkChange::Lost) {
    publish(static_cast<LinkState>(kLinkDown));
    QUOVIX_LOG_WARN("{}: private channel lost", config_.name);
    exec_replay_.owe();  // executions may pass unseen until a run after its return
  }
  if (private_link_ == kLinkLive && before != kLinkLive) {
    // The first Live, also one straight out of Stale, starts the first round.
    if (private_once_live_ == 0 && reconcile_.enabled()) ask_round(kReconcileStartupSweep);
    private_once_live_ = 1;
  }
}

void BybitVenue::on_private_open() noexcept {
  const std::size_t len = write_private_subscription(frame_, sizeof frame_);
  if (len == 0 || !send_private_frame(frame_, len)) {
    QUOVIX_LOG_ERROR("{}: could not subscribe the private topics", config_.name);
  }
  set_dcp();
}

void BybitVenue::set_dcp() noexcept {
  if (config_.dead_mans_switch_s < 1 || config_.dry_run || !keys_.complete()) return;
  int64_t now = monotonic_ns();
  if (now == 0) now = 1;
  if (dcp_.first_try_ns == 0) dcp_.first_try_ns = now;
  if (rest_ == nullptr && !order_rest_) {
    QUOVIX_LOG_ERROR("{}: disconnect-cancel-all not armed", config_.name);
    return;
  }
  char body[96];
  const std::size_t len = write_dcp_body(body, sizeof body);
  bool queued = false;
  if (len != 0) {
    try {
      RestCall call;
      call.method = "POST";
      call.path.assign(kPrivDcpPath);
      call.body.assign(body, len);
      const std::string headers = sign_request(request_, call, venue_now_ms().first);
      auto reply = [this, alive = std::weak_ptr<int>(alive_)](const net::HttpResponse& r) {
        if (alive.expired()) return;
        on_dcp_reply(r);
      };
      if (order_rest_) {
        queued = order_rest_("POST", call.path, headers, call.body, std::move(reply));
      } else if (rest_ != nullptr) {
        queued = rest_->request("POST", call.path, std::move(reply), headers, call.body);
      }
    } catch (const std::exception&) {
      queued = false;
    }
  }
  // Order entry goes on until its window ends, then stops: nobody may think the venue
  // cancels on a loss when it does not.
  if (!queued) {
    QUOVIX_LOG_ERROR("{}: disconnect-cancel-all not armed", config_.name);
    return;
  }
  if (dcp_.first_send_ns == 0) dcp_.first_send_ns = now;
}

void BybitVenue::tick_dcp(int64_t now) noexcept {
  if (config_.dead_mans_switch_s < 1 || dcp_.confirmed) return;
  // Never confirmed: a window after its first try (never queued) or first send (never
  // acknowledged, or refused) the account stands unguarded.
  (void)lapse_dead_man_guard({dcp_.latch, event_writer_, venue_id_, config_.name},
                             "disconnect-cancel-all", dcp_.lost, dcp_.first_try_ns,
                             dcp_.first_send_ns, 0, int64_t{config_.dead_mans_switch_s} * 1000, now,
                             venue_fatal_, [] {});
}

void BybitVenue::on_dcp_reply(const net::HttpResponse& response) noexcept {
  if (response.error == net::NetError::canceled) return;
  ++status_.rest_replies;
  apply_rate_headers(response, false);
  int32_t code = -1;
  std::string message;
  bool ok = false;
  try {
    const bool read = read_ret_code(response.body, code, message);
    if (!read) code = -1;
    ok = response.error == net::NetError::none && response.status >= 200 &&
         response.status <= 299 && read && code == 0;
  } catch (...) {
    ok = false;
  }
  const std::string_view product =
      config_.category == BybitCategory::Linear ? "DERIVATIVES" : "SPOT";
  if (ok) {
    QUOVIX_LOG_INFO("{}: disconnect-cancel-all armed, window {} s ({})", config_.name,
                    config_.dead_mans_switch_s, product);
    if (!dcp_.lost) dcp_.confirmed = true;
    return;
  }
  ++status_.rest_errors;
  // Refused before it was ever confirmed, by a code that is no rate limit, clock skew or
  // failure of the venue's own: the account is unguarded from this answer on, not a window
  // from now.
  // Confirmed once, the window the venue keeps stands, and a later refusal is only logged.
  const RetCodeClass rc = classify_ret_code(code, message);
  if (!dcp_.confirmed && code != -1 && rc.known != 0 && rc.outcome_unknown == 0 &&
      rc.error_class != ErrorClass::busy && rc.error_class != ErrorClass::rate_limited &&
      rc.error_class != ErrorClass::clock) {
    char refusal[192];
    const auto n = fmt::format_to_n(refusal, sizeof refusal, "status={} retCode={} {}",
                                    response.status, code, message);
    refuse_dead_man_guard({dcp_.latch, event_writer_, venue_id_, config_.name},
                          "disconnect-cancel-all", dcp_.lost,
                          std::string_view(refusal, n.size < sizeof refusal ? n.size
                                                                            : sizeof refusal),
                          venue_fatal_);
    return;
  }
  QUOVIX_LOG_ERROR(
      "{}: disconnect-cancel-all refused: status={} retCode={} {} (the account has to be "
      "configured for DCP by Bybit first)",
      config_.name, response.status, code, message);
}

// ---- frames ----

bool BybitVenue::forward_private_batch(PrivateFrameContext& ctx, uint64_t frame_tsc) noexcept {
  const bool linear = config_.category == BybitCategory::Linear;
  bool all = true;
  uint32_t at = 0;
  for (uint32_t k = 0; k < ctx.count && at + 8 <= ctx.used; ++k) {
    uint8_t* e = ctx.batch + at;
    const uint32_t len = event_load<uint32_t>(e, 0);
    if (len < kEventBytes || at + len > ctx.used) break;
    at += len;
    const uint8_t type = e[4];
    const uint32_t instrument = event_load<uint32_t>(e, 8);
    event_store<uint32_t>(e, kPrivHandoverAt,
                          static_cast<uint32_t>(TscClock::tsc_source() - frame_tsc));
    const auto alias = [&]() noexcept {
      const uint64_t id = event_load<uint64_t>(e, kPrivClientAt);
      if (id == 0) return id;
      const uint64_t now_id = orders_.current_id(id);
      event_store<uint64_t>(e, kPrivClientAt, now_id);
      return now_id;
    };
    bool forward = true;
    switch (type) {
      case static_cast<uint8_t>(EventType::OrderAck):
        (void)alias();
        break;
      case static_cast<uint8_t>(EventType::OrderReject):
      case static_cast<uint8_t>(EventType::OrderCanceled):
      case static_cast<uint8_t>(EventType::OrderStatus): {
        const uint64_t id = alias();
        if (id != 0) orders_.drop(id);
        break;
      }
      case static_cast<uint8_t>(EventType::Fill): {
        const uint64_t id = alias();
        if (id != 0 && event_load<int64_t>(e, offsetof(FillEvent, remaining)) <= 0)
          orders_.drop(id);
        if (linear && instrument < kBybitInstruments) {
          const int64_t qty = event_load<int64_t>(e, offsetof(FillEvent, qty));
          PositionWatch& w = positions_[instrument];
          w.fills_position += e[offsetof(FillEvent, side)] != 0 ? -qty : qty;
          w.changed_ns = monotonic_ns();
        }
        break;
      }
      case static_cast<uint8_t>(EventType::PositionReport): {
        if (linear) {
          forward = false;
          if (config_.position_from_stream && instrument < kBybitInstruments) {
            PositionWatch& w = positions_[instrument];
            const int64_t size = event_load<int64_t>(e, kPositionReportQtyAt);
            if (w.stream_seen == 0 || size != w.stream_position) w.changed_ns = monotonic_ns();
            w.stream_position = size;
            w.stream_entry_price = event_load<int64_t>(e, kPositionReportPriceAt);
            w.stream_seen = 1;
          }
        } else {
          forward = config_.position_from_wallet;
        }
        break;
      }
      default:
        break;
    }
    if (!forward) continue;
    marks_.settle(e);
    if (event_writer_ == nullptr || !event_writer_->push(e)) {
      all = false;
      continue;
    }
    ++status_.order_events;
  }
  ctx.used = 0;
  ctx.count = 0;
  return all;
}

void BybitVenue::on_private_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kSlotPrivate].is_open()) {
    links_->recorders[kSlotPrivate].write(recv_ns, frame);
  }
  if (!account_ || symbols_ == nullptr || instruments_ == nullptr) return;
  AccountState& st = *account_;
  const uint64_t frame_tsc = TscClock::tsc_source();
  PrivateFrameContext ctx{private_counters_,
                          *symbols_,
                          *instruments_,
                          venue_id_.get(),
                          config_.category,
                          wall_clock_ns(),
                          frame_tsc,
                          0,
                          st.batch,
                          kPrivateBatchBytes,
                          0,
                          0};
  ctx.assets = st.assets.empty() ? nullptr : st.assets.data();
  ctx.asset_count = st.assets.size();
  ctx.cross_margin = margin_mode_;
  ++private_counters_.frames;
  bool malformed = false;
  bool refused = false;
  uint8_t reply_kind = 0;
  uint8_t reply_ok = 0;
  std::string_view reply_msg;
  const uint64_t hedge_before = private_counters_.hedge_positions;
  // One item into the batch: what is there is published first when the largest item might
  // not fit, and a refused item, which wrote nothing, is read again into an empty batch.
  const auto take_item = [&](auto&& read, auto&& rewind) noexcept {
    ItemStatus s = ItemStatus::Consumed;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (ctx.capacity - ctx.used < kPrivItemRoom && ctx.count != 0) {
        refused = !forward_private_batch(ctx, frame_tsc) || refused;
      }
      s = read();
      if (s != ItemStatus::BatchFull || ctx.count == 0 || !rewind()) break;
      refused = !forward_private_batch(ctx, frame_tsc) || refused;
    }
    return s;
  };
  // The venue's executions, read straight from the text; anything else takes the general
  // pass.
  if (read_execution_frame(frame.data(), frame.size(), config_.category, st.execution_frame)) {
    ctx.creation_ms = st.execution_frame.creation_ms;
    for (uint32_t i = 0; i < st.execution_frame.count; ++i) {
      const ExecutionItem& item = st.execution_frame.items[i];
      const ItemStatus s = take_item([&]() noexcept { return read_execution_item(ctx, item); },
                                     []() noexcept { return true; });
      if (s == ItemStatus::BatchFull) {
        ++private_counters_.batch_full;
        refused = true;
      }
      if (s == ItemStatus::Malformed) {
        malformed = true;
        break;
      }
    }
  } else {
    od::document doc;
    od::object root;
    if (st.stream_parser
                .iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                      frame.size() + simdjson::SIMDJSON_PADDING))
                .get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(root) != simdjson::SUCCESS) {
      malformed = true;
    }
    std::string_view topic;
    bool has_topic = false;
    int64_t creation = 0;
    od::array data;
    bool has_data = false;
    if (!malformed) {
      // Members come in any order: one pass for "topic" and "creationTime", then "data".
      for (auto field : root) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
          malformed = true;
          break;
        }
        if (key == "topic") {
          if (field.value().get_string().get(topic) != simdjson::SUCCESS) {
            malformed = true;
            break;
          }
          has_topic = true;
        } else if (key == "creationTime") {
          if (field.value().get_int64().get(creation) != simdjson::SUCCESS) creation = 0;
        }
      }
    }
    if (!malformed && !has_topic) {
      if (root.reset().error() != simdjson::SUCCESS) {
        malformed = true;
      } else {
        const PrivateParseResult r = parse_private_op_reply(private_counters_, root, {});
        if (r.status == kPrivateMalformed) {
          malformed = true;
        } else {
          reply_kind = r.op_kind;
          reply_ok = r.success;
          reply_msg = r.ret_msg;
        }
      }
    }
    if (!malformed && has_topic) {
      ctx.creation_ms = creation;
      enum { kOrders, kExecutions, kPositions, kWallet, kOther } kind = kOther;
      if (topic == "order" || topic == "order.spot")
        kind = kOrders;
      else if (topic == "execution" || topic == "execution.spot")
        kind = kExecutions;
      else if (topic == "position" || topic == "position.linear")
        kind = kPositions;
      else if (topic == "wallet")
        kind = kWallet;
      if (kind == kOther) {
        ++private_counters_.ignored;
      } else if (root.reset().error() != simdjson::SUCCESS ||
                 root.find_field_unordered("data").get_array().get(data) != simdjson::SUCCESS) {
        malformed = true;
      } else {
        has_data = true;
      }
      if (has_data) {
        for (auto element : data) {
          od::object item;
          if (element.get_object().get(item) != simdjson::SUCCESS) {
            malformed = true;
            break;
          }
          const ItemStatus s = take_item(
              [&]() noexcept {
                switch (kind) {
                  case kOrders:
                    return read_private_item(ctx, item, false);
                  case kExecutions:
                    return read_private_item(ctx, item, true);
                  case kPositions:
                    return read_position_update(ctx, item);
                  default:
                    return read_wallet_update(ctx, item);
                }
              },
              [&]() noexcept { return item.reset().error() == simdjson::SUCCESS; });
          if (s == ItemStatus::BatchFull) {
            // Too large even for an empty batch: the engine learns it from a round. The
            // wallet reader counts its own.
            if (kind != kWallet) ++private_counters_.batch_full;
            refused = true;
          }
          if (s == ItemStatus::Malformed) {
            malformed = true;
            break;
          }
        }
      }
    }
  }
  // Events of the items before a bad one are forwarded: they were read whole.
  if (ctx.count != 0) refused = !forward_private_batch(ctx, frame_tsc) || refused;
  if (reply_kind == static_cast<uint8_t>(OpKind::Auth)) {
    if (reply_ok != 0) {
      QUOVIX_LOG_INFO("{}: private stream authenticated", config_.name);
      if (links_ && links_->priv.exists()) {
        if (links_->priv.plain) links_->priv.plain->begin_subscribe();
        if (links_->priv.tls) links_->priv.tls->begin_subscribe();
      }
    } else {
      QUOVIX_LOG_ERROR("{}: private auth failed: {}", config_.name, reply_msg);
      apply_error_class(ErrorClass::fatal, 0, "private auth failed", -1);
    }
  } else if (reply_kind == static_cast<uint8_t>(OpKind::Subscribe)) {
    if (reply_ok != 0) {
      if (links_ && links_->priv.exists()) {
        if (links_->priv.plain) links_->priv.plain->mark_live();
        if (links_->priv.tls) links_->priv.tls->mark_live();
      }
    } else {
      QUOVIX_LOG_ERROR("{}: private subscribe failed: {}", config_.name, reply_msg);
    }
  }
  if (private_counters_.hedge_positions != hedge_before && account_fatal_ == 0) {
    QUOVIX_LOG_ERROR("{}: the position topic reports a hedge-mode position", config_.name);
    latch_account_fatal("hedge-mode position");
  }
  if (malformed) {
    ++private_counters_.malformed_frames;
    QUOVIX_LOG_WARN("{}: malformed private frame", config_.name);
  }
  // What the engine did not get is asked for again.
  if (malformed || refused) ask_reconcile();
}

}  // namespace quovix::venues::bybit
