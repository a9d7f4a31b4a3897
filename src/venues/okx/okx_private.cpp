// The private connection: the login on every upgrade, the channel subscription once the
// venue accepted it, Live only when the "orders" subscription is confirmed, and the pushes
// of the orders, positions, account and balance_and_position channels turned into engine
// events beside the upkeep of the order shadows and the position watch. Also the REST
// positions reply's rows booked into a reconcile round. Venue thread only; the frame path
// allocates nothing and never throws.

#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "okx_links.hpp"
#include "okx_private_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/replay/reconcile_requests.hpp"
#include "quovix/venues/text/json_read.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kPrvDecodeAt = 56;
constexpr std::size_t kPrvClientAt = 64;
constexpr std::string_view kPrvLongShort = "long/short-mode position";
// A full ring refuses events in bursts: the first few frames are logged, then one in 100.
constexpr uint64_t kPrvRefusedLogFirst = 5;
constexpr uint64_t kPrvRefusedLogEvery = 100;

// Appends text to out at len; false when it does not fit.
bool prv_put(char* out, std::size_t capacity, std::size_t& len, std::string_view text) noexcept {
  if (capacity - len < text.size()) return false;
  std::memcpy(out + len, text.data(), text.size());
  len += text.size();
  return true;
}

// "arg"."channel" when it is a string; false when the value breaks the walk.
bool prv_arg_channel(od::value& v, std::string_view& channel) noexcept {
  od::object arg;
  const simdjson::error_code e = v.get_object().get(arg);
  if (e != simdjson::SUCCESS) return e == simdjson::INCORRECT_TYPE;
  for (auto member : arg) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS ||
        f.unescaped_key().get(key) != simdjson::SUCCESS) {
      return false;
    }
    if (key != "channel") continue;
    std::string_view text;
    const simdjson::error_code ce = f.value().get_string().get(text);
    if (ce == simdjson::SUCCESS) {
      channel = text;
    } else if (ce != simdjson::INCORRECT_TYPE) {
      return false;
    }
  }
  return true;
}

// The driver's asset codes in the form the account channel's reader takes.
void prv_assets(const std::vector<AssetCode>& codes, std::vector<AssetEntry>& out) {
  out.clear();
  out.reserve(codes.size());
  for (const AssetCode& a : codes) {
    AssetEntry e{};
    std::memcpy(e.code, a.code, sizeof e.code);
    e.len = a.len;
    out.push_back(e);
  }
}

// One frame read: an event frame's record, or a data push's events in ctx's buffer.
struct PrvFrame {
  PrivateParseResult result;
  bool malformed = false;
  bool orders_lost = false;  // an orders push not delivered whole
};

PrvFrame prv_read_frame(od::parser& parser, PrivateParseContext& ctx,
                        std::string_view frame) noexcept {
  PrivateFeedStats& stats = *ctx.stats;
  PrvFrame out;
  if (frame.size() == 4 && std::memcmp(frame.data(), "pong", 4) == 0) {
    ++stats.control;
    return out;
  }
  const auto broken = [&]() noexcept {
    ++stats.malformed;
    out.malformed = true;
    return out;
  };
  if (frame.size() > kMdParserMaxBytes || !venues::json::braced(frame.data(), frame.size())) {
    return broken();
  }
  // An orders push in the venue's own form skips the parser; anything else goes to it.
  {
    const uint64_t overflows = stats.overflows;
    if (read_orders_text(ctx, frame, out.result)) {
      out.malformed = out.result.status == kPrivateMalformed;
      out.orders_lost = out.malformed || stats.overflows != overflows;
      return out;
    }
  }
  od::document doc;
  od::object root;
  if (parser.iterate(simdjson::padded_string_view(frame.data(), frame.size(),
                                                  frame.size() + kMdFramePadding))
              .get(doc) != simdjson::SUCCESS ||
      doc.get_object().get(root) != simdjson::SUCCESS) {
    return broken();
  }
  PrivateParseResult in;
  std::string_view channel;
  for (auto member : root) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS ||
        f.unescaped_key().get(key) != simdjson::SUCCESS) {
      return broken();
    }
    if (key == "event") {
      std::string_view word;
      if (f.value().get_string().get(word) != simdjson::SUCCESS) return broken();
      out.result = parse_private_event(stats, root, word, in);
      out.malformed = out.result.status == kPrivateMalformed;
      return out;
    }
    if (key == "arg") {
      if (!prv_arg_channel(f.value(), channel)) return broken();
      continue;
    }
    if (key == "eventType") {
      std::string_view type;
      const simdjson::error_code e = f.value().get_string().get(type);
      if (e == simdjson::SUCCESS) {
        in.snapshot = type == "snapshot" ? 1 : 0;
      } else if (e != simdjson::INCORRECT_TYPE) {
        return broken();
      }
      continue;
    }
    if (key != "data") continue;
    const uint64_t overflows = stats.overflows;
    out.result = parse_private_data(ctx, channel, f.value(), in);
    // The reader has counted a malformed push itself.
    out.malformed = out.result.status == kPrivateMalformed;
    out.orders_lost = channel == "orders" && (out.malformed || stats.overflows != overflows);
    return out;
  }
  ++stats.ignored;
  return out;
}

}  // namespace

void OkxVenue::PrivateSideDelete::operator()(PrivateSide* p) const noexcept { delete p; }

OkxVenue::PrivateSide& OkxVenue::private_side() {
  if (!private_) {
    private_.reset(new PrivateSide());
    prv_assets(reconcile_.assets(), private_->assets);
  }
  return *private_;
}

// ---- frames the venue writes ----

std::size_t OkxVenue::write_private_subscription(char* out, std::size_t capacity) const noexcept {
  std::string_view orders_type = "SWAP";
  if (any_swap_ && any_spot_) {
    orders_type = "ANY";
  } else if (any_spot_) {
    orders_type = "SPOT";
  }
  std::size_t len = 0;
  bool ok = prv_put(out, capacity, len,
                    R"({"id":"private","op":"subscribe","args":[{"channel":"orders","instType":")");
  ok = ok && prv_put(out, capacity, len, orders_type);
  ok = ok && prv_put(out, capacity, len,
                     R"("},{"channel":"account","extraParams":"{\"updateInterval\":\"0\"}"})");
  if (any_swap_) {
    ok = ok && prv_put(out, capacity, len,
                       R"(,{"channel":"positions","instType":"SWAP","extraParams":)"
                       R"("{\"updateInterval\":\"0\"}"},{"channel":"balance_and_position"})");
  }
  ok = ok && prv_put(out, capacity, len, "]}");
  return ok ? len : 0;
}

// ---- the connection ----

void OkxVenue::open_private_connection() {
  if (reactor_ == nullptr || config_.ws_private_url.empty()) return;
  // The asset list follows the instruments attach gave the driver.
  prv_assets(reconcile_.assets(), private_side().assets);
  Links& l = links();
  rebuild_link(l.priv, *reactor_, connection_options(config_.ws_private_url, true, true),
               l.private_handler);
  l.priv.start();
}

void OkxVenue::close_private_connection() noexcept {
  if (links_) links_->priv.stop();
}

void OkxVenue::on_private_state(uint8_t connection_state) noexcept {
  const uint8_t before = private_link_;
  const auto publish = [this](uint8_t state) {
    if (event_writer_ != nullptr) {
      (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                                   static_cast<LinkState>(state));
    }
  };
  if (connection_state == static_cast<uint8_t>(net::ConnectionState::Upgraded)) {
    // Every attempt logs in again; the session waits for the venue's answer.
    on_private_candidate_upgraded();
    status_.user_state = kLinkConnecting;
    if (before == kLinkConnecting) return;
    private_link_ = kLinkConnecting;
  } else {
    const uint8_t mapped = link_of_connection(connection_state);
    if (mapped == kLinkStale) {
      status_.user_state = kLinkLive;
      private_link_ = kLinkStale;
      return;
    }
    status_.user_state = mapped;
    if (mapped == before) return;
    private_link_ = mapped;
    if (mapped == kLinkLive) {
      // A channel back from a silence missed nothing the engine must hear about.
      if (before == kLinkStale) return;
      publish(kLinkLive);
      QUOVIX_LOG_INFO("{}: private channel -> Live", config_.name);
      if (private_ever_live_ != 0) {
        fill_replay_.link_back();
        ask_reconcile();
      } else {
        // The first round sweeps every order the venue holds, whatever the marks say.
        request_reconcile_round(reconcile_, config_.name, kReconcileStartupSweep);
      }
      private_ever_live_ = 1;
      return;
    }
  }
  if (before == kLinkLive || before == kLinkStale) {
    publish(kLinkDown);
    QUOVIX_LOG_WARN("{}: private channel lost", config_.name);
    fill_replay_.owe();  // fills may pass unseen until a run after its return
  }
}

void OkxVenue::on_private_candidate_upgraded() noexcept {
  bool sent = false;
  if (links_) {
    const uint64_t failures = links_->private_send_failures;
    sent =
        okx_send_login(*this, links_->priv, frame_, sizeof frame_, links_->private_send_failures);
    status_.send_failures += static_cast<int64_t>(links_->private_send_failures - failures);
  }
  if (!sent) QUOVIX_LOG_ERROR("{}: could not send the login request", config_.name);
}

void OkxVenue::on_private_open() noexcept {
  const std::size_t len = write_private_subscription(frame_, sizeof frame_);
  bool sent = false;
  if (len != 0 && links_) {
    const uint64_t failures = links_->private_send_failures;
    sent = links_->priv.send_text(frame_, len, links_->private_send_failures);
    status_.send_failures += static_cast<int64_t>(links_->private_send_failures - failures);
  }
  // No retry: the connection's timeout ends the attempt.
  if (!sent) QUOVIX_LOG_ERROR("{}: could not subscribe the private channels", config_.name);
}

// ---- frames ----

void OkxVenue::on_private_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->recorders[kOkxRolePrivate].is_open()) {
    links_->recorders[kOkxRolePrivate].write(recv_ns, frame);
  }
  PrivateSide* side = private_.get();
  if (side == nullptr) {
    try {
      side = &private_side();
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: private frame dropped: {}", config_.name, e.what());
      return;
    }
  }
  const uint64_t frame_tsc = TscClock::tsc_source();
  PrivateFeedStats& stats = side->stats;
  ++stats.frames;
  PrivateParseContext ctx;
  ctx.stats = &stats;
  ctx.symbols = symbols_;
  ctx.instruments = instruments_;
  ctx.venue = venue_id_.get();
  ctx.recv_ns = wall_clock_ns();
  ctx.recv_tsc = static_cast<int64_t>(frame_tsc);
  ctx.out = side->events;
  ctx.capacity = kPrivateBufferBytes;
  ctx.assets = side->assets.empty() ? nullptr : side->assets.data();
  ctx.asset_count = side->assets.size();
  ctx.account_mode = account_level_;
  ctx.classify = &classify_error;
  const PrvFrame f = prv_read_frame(side->parser, ctx, frame);
  const PrivateParseResult& r = f.result;
  uint64_t refused = 0;  // events the order-event ring did not take
  if (f.malformed) {
    QUOVIX_LOG_WARN("{}: malformed private frame", config_.name);
  } else if (r.event != WsEventKind::None) {
    switch (r.event) {
      case WsEventKind::Login:
        if (r.accepted != 0) {
          QUOVIX_LOG_INFO("{}: private stream logged in", config_.name);
          // The session waiting for its login goes on to the subscription (on_private_open).
          if (links_) {
            if (links_->priv.plain) links_->priv.plain->begin_subscribe();
            if (links_->priv.tls) links_->priv.tls->begin_subscribe();
          }
        } else {
          QUOVIX_LOG_ERROR("{}: private login failed: {} {}", config_.name, r.code, r.msg);
          // A refused login always stops something: a code the table does not know is fatal.
          const ErrorClass cls = error_class(classify_error(r.code, r.msg));
          apply_error_class(cls == ErrorClass::none ? ErrorClass::fatal : cls, r.code, r.msg);
        }
        break;
      case WsEventKind::Subscribe:
        // Only the orders channel carries what Live promises.
        if (r.channel == "orders" && links_) {
          if (links_->priv.plain) links_->priv.plain->mark_live();
          if (links_->priv.tls) links_->priv.tls->mark_live();
        }
        break;
      case WsEventKind::Error: {
        QUOVIX_LOG_ERROR("{}: private request refused: {} {}", config_.name, r.code, r.msg);
        const ErrorClass cls = error_class(classify_error(r.code, r.msg));
        if (cls == ErrorClass::clock || cls == ErrorClass::fatal) {
          apply_error_class(cls, r.code, r.msg);
        }
        break;
      }
      case WsEventKind::ChannelConnCount:
        if (r.accepted == 0) {
          QUOVIX_LOG_ERROR("{}: too many connections on a private channel: {} {}", config_.name,
                           r.code, r.msg);
        }
        break;
      case WsEventKind::Notice:
        take_link_notice<PrivateNoticeLines>(config_.name, r.code, r.msg,
                                             links_ ? &links_->priv : nullptr);
        break;
      default:
        break;
    }
  } else if (r.status == kPrivateEvents) {
    const int64_t now = monotonic_ns();
    const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - frame_tsc);
    uint32_t at = 0;
    for (uint32_t i = 0; i < r.events && r.bytes - at >= kEventBytes; ++i) {
      uint8_t* e = side->events + at;
      const uint32_t len = event_load<uint32_t>(e, 0);
      if (len < kEventBytes || len > r.bytes - at) break;
      at += len;
      event_store<uint32_t>(e, kPrvDecodeAt, ticks);
      const uint8_t type = e[4];
      const uint32_t instrument = event_load<uint32_t>(e, 8);
      // The engine knows an amended order by its newest id; the venue by its first.
      const auto current = [&]() noexcept {
        const uint64_t id = event_load<uint64_t>(e, kPrvClientAt);
        if (id == 0) return id;
        const uint64_t now_id = orders_.current_id(id);
        event_store<uint64_t>(e, kPrvClientAt, now_id);
        return now_id;
      };
      switch (static_cast<EventType>(type)) {
        case EventType::OrderAck:
          if (e[kAckAmendAt] != 0) {
            apply_amend_ack(event_load<uint64_t>(e, kPrvClientAt));
          } else {
            (void)current();
          }
          break;
        case EventType::OrderReject: {
          // A refused amend: its own entry goes, the order it meant to change stays.
          const uint64_t id = event_load<uint64_t>(e, kPrvClientAt);
          if (id != 0) (void)orders_.erase(id);
          break;
        }
        case EventType::OrderCanceled:
        case EventType::OrderStatus: {
          const uint64_t id = current();
          if (id != 0) erase_shadow(id);
          break;
        }
        case EventType::Fill: {
          const uint64_t id = current();
          if (id != 0 && event_load<int64_t>(e, offsetof(FillEvent, remaining)) < 1) {
            erase_shadow(id);
          }
          if (instrument < kOkxInstruments) {
            const int64_t qty = event_load<int64_t>(e, offsetof(FillEvent, qty));
            PositionWatch& w = positions_[instrument];
            w.fills_position += e[offsetof(FillEvent, side)] != 0 ? -qty : qty;
            w.changed_ns = now;
          }
          break;
        }
        case EventType::PositionReport: {
          // The channel's figure is only compared by the tick, never posted as it comes.
          if (config_.position_from_stream && instrument < kOkxInstruments) {
            PositionWatch& w = positions_[instrument];
            const int64_t pos = event_load<int64_t>(e, kPositionReportQtyAt);
            if (w.pending == 0 || pos != w.channel_position) w.changed_ns = now;
            w.channel_position = pos;
            w.channel_price = event_load<int64_t>(e, kPositionReportPriceAt);
            w.pending = 1;
          }
          continue;
        }
        default:
          break;
      }
      marks_.settle(e);
      ++order_counters_.answered;
      if (event_writer_ != nullptr && event_writer_->push(e)) {
        ++status_.order_events;
      } else {
        ++refused;
      }
    }
    if (refused != 0) {
      const uint64_t before = order_counters_.refused_events;
      order_counters_.refused_events += refused;
      if (before < kPrvRefusedLogFirst ||
          before / kPrvRefusedLogEvery != order_counters_.refused_events / kPrvRefusedLogEvery) {
        QUOVIX_LOG_ERROR(
            "{}: order-event ring full: {} private event(s) dropped ({} so far); asking the "
            "venue to reconcile",
            config_.name, refused, order_counters_.refused_events);
      }
    }
  }
  if (f.result.refresh_balances != 0) {
    try {
      reconcile_.balance_tick();
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: balance refresh not asked: {}", config_.name, e.what());
    }
  }
  // An order push the engine did not get whole, or an event it missed (a fill the position
  // watch already counted), is only made good by a round: its fill replay and snapshot.
  if (f.orders_lost || refused != 0) ask_reconcile();
  if (stats.long_short_rows != 0 && venue_fatal_ == 0) {
    QUOVIX_LOG_ERROR("{}: the positions channel reports a long/short-mode position", config_.name);
    apply_error_class(ErrorClass::fatal, 0, kPrvLongShort);
  }
}

// ---- the REST positions reply ----

void OkxVenue::book_positions(uint64_t round) noexcept {
  bool long_short = false;
  bool booked = true;
  try {
    for (const uint32_t id : subscribed_) {
      if (instruments_ == nullptr || id >= instruments_->count || id >= kMaxInstruments) continue;
      const std::string_view inst_id = instruments_->instruments[id].symbol_view();
      if (!okx_is_swap(inst_id)) continue;
      int64_t pos = 0;
      int64_t price = 0;
      for (const PositionRow& row : position_rows_) {
        if (!iequals(row.inst_id, inst_id)) continue;
        if ((row.pos_side == "long" || row.pos_side == "short") && row.pos != 0) {
          long_short = true;
          continue;
        }
        pos = row.pos;
        price = row.avg_px;
      }
      reconcile_.add_position_row(id, pos, price);
      if (id < kOkxInstruments) {
        PositionWatch& w = positions_[id];
        w.fills_position = pos;
        w.channel_position = pos;
        w.channel_price = price;
        w.pending = 0;
      }
      char pos_text[kDecimal8MaxChars];
      char price_text[kDecimal8MaxChars];
      QUOVIX_LOG_INFO("{}: {} position {} contracts @ {}", config_.name, inst_id,
                      std::string_view(pos_text, format_decimal8(pos, pos_text)),
                      std::string_view(price_text, format_decimal8(price, price_text)));
    }
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: positions not booked: {}", config_.name, e.what());
    booked = false;
  }
  position_rows_.clear();
  try {
    reconcile_.on_snapshot_reply(round, booked);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not closed: {}", config_.name, e.what());
  }
  if (long_short) {
    QUOVIX_LOG_ERROR("{}: account/positions reports a long/short-mode position", config_.name);
    apply_error_class(ErrorClass::fatal, 0, kPrvLongShort);
  }
}

}  // namespace quovix::venues::okx
