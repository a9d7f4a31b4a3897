// The private frame handler: each frame recorded (tokens redacted), read once, and either
// its staged notification events completed from the order table and posted, its
// portfolio posted as balance rows, or its reply routed by id; and the order replies.
// Venue thread only; the frame path allocates nothing, locks nothing and never throws.

#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string_view>

#include "deribit_account_side.hpp"
#include "deribit_links.hpp"
#include "deribit_order_side.hpp"
#include "deribit_private_side.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "venues/deribit/errors.hpp"
#include "venues/deribit/replies.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// Byte offset in a staged event where post_staged writes its 32-bit tick count, the time from the
// frame's timestamp to its posting.
constexpr std::size_t kDpfDecodeAt = 56;
// The room for a venue order id, in a staged ack and in an order shadow alike. post_staged copies
// this many bytes whole; handle_order_reply cuts a longer id to it.
constexpr std::size_t kDpfVenueIdLen = 40;
// JSON requires control characters in a string to be escaped, so no valid frame holds this key
// raw. Looking for it makes the parser walk every member that is left, which is how dpf_read
// checks the rest of the frame.
constexpr std::string_view kDpfNoKey = "\x01";
constexpr std::string_view kDpfNoLabel = "no open order with this label";
// The flags of the account-wide USD row; the currency's own row goes out with 0.
constexpr uint8_t kDpfUsdRow = 4;
constexpr std::string_view kDpfUsd = "USD";
// Either of these two codes on an order reply makes handle_order_reply log in again.
constexpr int32_t kDpfNotAuthorised = 13009;
constexpr int32_t kDpfUnauthorised = 10000;

// Copied with memcpy because an event field may lie at any offset of the byte buffer, where a cast
// pointer could be misaligned. The caller must know that sizeof(T) bytes are there.
template <class T>
T dpf_load(const uint8_t* p, std::size_t at) noexcept {
  T v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

template <class T>
void dpf_store(uint8_t* p, std::size_t at, T v) noexcept {
  std::memcpy(p + at, &v, sizeof v);
}

// True for results that leave the JSON itself intact: the field was read, is absent or has another
// type. Any other error means the text is broken and the frame must be given up.
bool dpf_soft(simdjson::error_code e) noexcept {
  return e == SUCCESS || e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE;
}

// Starts from a fresh result, so nothing a reader took from the frame before the fault goes on to
// be posted or routed.
PrivateFrameResult dpf_malformed(RpcStats& stats) noexcept {
  ++stats.malformed;
  PrivateFrameResult r = private_frame();
  r.status = MdFrameKind::Malformed;
  return r;
}

// One frame through the readers: data[0, size) with kMdFramePadding readable bytes after.
PrivateFrameResult dpf_read(od::parser& parser, PrivateParseContext& ctx,
                            std::string_view frame) noexcept {
  RpcStats& stats = *ctx.stats;
  if (frame.data() == nullptr || frame.size() > parser.max_capacity()) return dpf_malformed(stats);
  PrivateFrameResult r = private_frame();
  // The direct text reader goes first when it is enabled. If it takes the frame, its result is
  // final, and neither the simdjson pass nor the end-of-frame check below runs; otherwise the
  // frame takes the general path.
  if (ctx.text_path && read_user_channel_text(frame, ctx, r)) return r;
  od::document doc;
  od::object root;
  // The third argument tells simdjson how many bytes may be read, so it parses in place without a
  // copy. The caller must really provide the padding after the frame, since the parser loads whole
  // blocks past its end.
  const simdjson::padded_string_view view(frame.data(), frame.size(),
                                          frame.size() + kMdFramePadding);
  if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return dpf_malformed(stats);
  }
  od::raw_json_string method;
  const simdjson::error_code e =
      root.find_field_unordered("method").get_raw_json_string().get(method);
  // In JSON-RPC a notification names a method and a reply does not, so a missing method selects
  // the reply path. A method that is not a string is treated the same way.
  if (e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE) {
    r = parse_rpc_reply(stats, root, r);
  } else if (e != SUCCESS) {
    return dpf_malformed(stats);
  } else if (method.unsafe_is_equal("subscription")) {
    r = dispatch_user_channel(root, ctx, r);
  } else if (method.unsafe_is_equal("heartbeat")) {
    od::object params;
    od::raw_json_string type;
    simdjson::error_code he = root.find_field_unordered("params").get_object().get(params);
    if (he == SUCCESS) he = params.find_field_unordered("type").get_raw_json_string().get(type);
    // A heartbeat without params or type is still a heartbeat; only broken JSON makes the frame
    // malformed.
    if (!dpf_soft(he)) return dpf_malformed(stats);
    if (he == SUCCESS && type.unsafe_is_equal("test_request")) {
      r.kind = MdMessageClass::TestRequest;
    } else {
      r.kind = MdMessageClass::Heartbeat;
      ++stats.ignored;
    }
  } else {
    ++stats.ignored;
  }
  // The reader has already given its verdict, so the frame does not go through dpf_malformed below
  // as well.
  if (r.status == MdFrameKind::Malformed) return r;
  // On-Demand reads only what it is asked for: the rest must still be JSON ending with the
  // root object, or a frame cut short could pass for the one it began.
  const char* rest = nullptr;
  // Two conditions are needed. The search must run to the closing brace of the root, and nothing
  // may follow it: for {"a":1} {"b":2} the search ends properly at the first brace, but the
  // current location still points at the second object, so the frame is malformed.
  if (root.find_field(kDpfNoKey).error() != simdjson::NO_SUCH_FIELD ||
      doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return dpf_malformed(stats);
  }
  return r;
}

}  // namespace

void DeribitVenue::on_private_text(std::string_view frame, int64_t recv_ns) noexcept {
  PrivateSide& p = *private_side_;
  // Recording comes before parsing, so a frame that turns out malformed is in the record too.
  if (links_ && links_->recorders[kDeribitRolePrivate].is_open()) {
    // Any mention of a token, not only the auth reply, keeps the frame off the disk.
    const bool secret = frame.find("\"access_token\"") != std::string_view::npos;
    links_->recorders[kDeribitRolePrivate].write(recv_ns, secret ? kRedactedFrame : frame);
  }
  // Taken after the recorder's write, so the decode ticks stored in the events do not include it.
  const uint64_t frame_tsc = TscClock::tsc_source();
  RpcStats& stats = p.stats;
  ++stats.frames;
  PrivateParseContext ctx;
  ctx.stats = &stats;
  ctx.symbols = symbols_;
  ctx.instruments = instruments_;
  ctx.venue = venue_id_.get();
  ctx.recv_ns = wall_clock_ns();
  ctx.recv_tsc = frame_tsc;
  ctx.staging = p.staging;
  ctx.staging_capacity = sizeof p.staging;
  // The counter runs over the life of the connection side, so only its growth tells about this
  // frame: 5 before and 7 after means two events were lost here.
  const uint64_t cut_before = stats.staging_full;
  const PrivateFrameResult r = dpf_read(p.parser, ctx, frame);
  bool reconcile = false;
  // One branch runs per frame. The portfolio is tested first because it is carried in the result
  // itself and not in the staging buffer.
  if (r.portfolio.valid != 0) {
    p.post_portfolio(r.portfolio);
  } else if (r.status == MdFrameKind::Events) {
    // False means the ring refused an event the order table has already taken in, so the engine
    // has to be brought level by a round.
    reconcile = !p.post_staged(r, frame_tsc);
  } else if (r.kind == MdMessageClass::Reply) {
    p.route_reply(r, frame);
  } else if (r.kind == MdMessageClass::TestRequest) {
    // The venue expects a public/test in answer to its test request and closes a connection that
    // stays silent.
    const std::size_t len = write_public_test(request_);
    (void)send_private(request_, len);
  } else if (r.status == MdFrameKind::Malformed) {
    // What it carried (a fill, a cancel) reaches the engine only through a round.
    QUOVIX_LOG_WARN("{}: malformed private frame", config_.name);
    reconcile = true;
  }
  // Separate from the branches above, because a cut frame may still have posted the events that
  // did fit.
  if (stats.staging_full != cut_before) {
    QUOVIX_LOG_WARN("{}: private frame cut: {} event(s) found no staging room", config_.name,
                    stats.staging_full - cut_before);
    reconcile = true;
  }
  if (reconcile) {
    // The request may throw, and an exception leaving this noexcept method would end the process.
    try {
      reconcile_.request(kReconcileOrdinary);
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", config_.name, e.what());
    }
  }
}

// Walks the staging buffer by the length at the head of each event, puts the latest client id in
// place, updates the order table and then pushes. The table changes even when the push is refused,
// which is why the caller must ask for a round on false.
bool DeribitVenue::PrivateSide::post_staged(const PrivateFrameResult& r,
                                            uint64_t frame_tsc) noexcept {
  DeribitVenue& v = *venue;
  OrderTable& orders_ = v.orders_;
  LabelMap& labels_ = v.labels_;
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - frame_tsc);
  uint32_t refused = 0;
  uint32_t at = 0;
  // The offset never passes event_bytes, because each length is checked against what is left
  // before it is added; the unsigned subtraction therefore cannot wrap. With 1000 bytes staged and
  // 700 walked, a length of 400 ends the loop.
  for (uint32_t i = 0; i < r.event_count && r.event_bytes - at >= kEventBytes; ++i) {
    uint8_t* e = staging + at;
    const auto len = dpf_load<uint32_t>(e, 0);
    if (len < kEventBytes || len > r.event_bytes - at) break;
    at += len;
    dpf_store<uint32_t>(e, kDpfDecodeAt, ticks);
    uint64_t id = dpf_load<uint64_t>(e, kAckClientIdAt);
    OrderShadow* shadow = nullptr;
    // An event without a client id has no shadow to look up and is posted as it was staged.
    if (id != 0) {
      // An edited order's notifications name its first label; the engine knows the latest.
      const uint64_t latest = labels_.find(id);
      if (latest != 0) {
        id = latest;
        dpf_store<uint64_t>(e, kAckClientIdAt, id);
      }
      shadow = orders_.find(id);
    }
    switch (static_cast<EventType>(e[4])) {
      case EventType::OrderAck:
        if (shadow != nullptr) {
          // Copied before the edit check, so that an ack withheld from the engine still gives the
          // shadow its venue id.
          std::memcpy(shadow->venue_order_id, e + kAckVenueIdAt, kDpfVenueIdLen);
          shadow->venue_order_id_len = e[kAckVenueIdLenAt];
          // The edit's own reply answers; an ack of the old form would undo it.
          if (shadow->edit_pending != 0) continue;
        }
        break;
      case EventType::OrderReject:
      case EventType::OrderCanceled:
        // The id is already the latest one here, so the live entry goes and not the first label's.
        // The event is a copy in staging and can still be pushed after the drop.
        if (id != 0) drop_order(orders_, labels_, id);
        break;
      case EventType::Fill:
        if (shadow != nullptr) {
          // The fill carries only its own quantity; the running total is kept in the shadow. For
          // an order of 10 with 7 filled, a fill of 2 gives cumulative 9 and 1 left. A fill of 5
          // gives 12, which is reported as 10 with 0 left, and the order is dropped.
          shadow->filled += dpf_load<int64_t>(e, offsetof(FillEvent, qty));
          const int64_t cum =
              shadow->filled < shadow->quantity ? shadow->filled : shadow->quantity;
          if (shadow->quantity > shadow->filled) {
            set_fill_quantities(e, cum, shadow->quantity - shadow->filled);
          } else {
            set_fill_quantities(e, cum, 0);
            drop_order(orders_, labels_, id);
          }
        }
        break;
      default:
        break;
    }
    v.marks_.settle(e);
    // Having no writer counts as a refusal too, so the events are reported as dropped and a round
    // is asked.
    if (v.event_writer_ != nullptr && v.event_writer_->push(e)) {
      ++v.status_.order_events;
    } else {
      ++refused;
    }
  }
  // One line per frame with the count, so a full ring does not cause a log line for every event.
  if (refused != 0) {
    QUOVIX_LOG_ERROR("{}: order-event ring full: {} private event(s) dropped", v.config_.name,
                     refused);
  }
  return refused == 0;
}

void DeribitVenue::PrivateSide::post_portfolio(const PortfolioRecord& rec) noexcept {
  DeribitVenue& v = *venue;
  if (v.event_writer_ == nullptr) return;
  const int64_t venue_ms = v.venue_clock_ms().venue_ms;
  // Builds one row and stamps it with its own tick count just before the push. A row the ring
  // refuses is not counted and asks for no round.
  const auto post = [&](std::string_view asset, const BalanceValues& values, uint8_t flags) {
    BalanceRecord row;
    make_venue_event(row, v.venue_id_, asset, values, venue_ms, flags);
    const uint64_t tsc = TscClock::tsc_source();
    std::memcpy(reinterpret_cast<uint8_t*>(&row) + offsetof(Event, tsc), &tsc, sizeof tsc);
    if (v.event_writer_->push(&row)) ++v.status_.order_events;
  };
  // The currency is matched without regard to case and posted in the spelling of the asset table:
  // "btc" goes out as "BTC" if that is how it is listed. An unlisted currency posts no row of its
  // own.
  for (const AssetCode& a : v.reconcile_.assets()) {
    if (!iequals(a.view(), rec.currency)) continue;
    // The values are given by position as free, locked, total, equity and maintenance, the same
    // mapping AccountSide::add_portfolio uses. Change both together.
    post(a.view(),
         BalanceValues{rec.available_funds, rec.initial_margin, rec.balance, rec.equity,
                       rec.maintenance_margin, 0, false},
         0);
    break;
  }
  // These figures belong to the whole account, so they are posted even when the currency above
  // matched no asset.
  if (rec.cross_collateral != 0) {
    post(kDpfUsd,
         BalanceValues{rec.usd_available, rec.usd_initial_margin, rec.usd_margin_balance,
                       rec.usd_equity, rec.usd_maintenance_margin, 0, false},
         kDpfUsdRow);
  }
}

void DeribitVenue::PrivateSide::route_reply(const PrivateFrameResult& r,
                                            std::string_view frame) noexcept {
  DeribitVenue& v = *venue;
  const RpcHeader& h = r.header;
  // A text id belongs to an order request and holds a kind letter and the client order id. One
  // that does not decode is counted and dropped here; it never reaches the numeric ranges below.
  if (!h.id_text.empty()) {
    const DecodedRequestId decoded = decode_client_order_id(h.id_text);
    if (decoded.ok) {
      v.handle_order_reply(decoded.letter, decoded.client_order_id, r);
    } else {
      ++stats.unrouted;
      QUOVIX_LOG_WARN("{}: response for unknown request '{}'", v.config_.name, h.id_text);
    }
    return;
  }
  // fetch_snapshot gives each currency the first id plus its index, so with three currencies each
  // range covers the first id and the two after it. The replay test has no upper bound and
  // therefore comes after the bounded ranges.
  const auto n = static_cast<int64_t>(v.config_.currencies.size());
  const int64_t id = h.id;
  if (id == kIdAccountSummaries) {
    v.handle_account_summaries(r, frame);
  } else if ((id >= kIdOpenOrdersFirst && id < kIdOpenOrdersFirst + n) ||
             (id >= kIdPositionsFirst && id < kIdPositionsFirst + n)) {
    v.handle_snapshot_reply(r, frame);
  } else if (id >= kIdReplayFirst && n >= 1) {
    v.handle_executions_response(frame, h);
  } else {
    v.handle_control_reply(r);
  }
}

// Answers a new order ('n'), an edit ('r') or a cancel ('c'). Login and rate-limit errors are
// acted on first, then replies that leave the outcome open are set apart, and only settled ones
// reach the switch, which posts events and changes the order table.
void DeribitVenue::handle_order_reply(char kind, uint64_t client_order_id,
                                      const PrivateFrameResult& reply) noexcept {
  PrivateSide& p = *private_side_;
  const RpcHeader& h = reply.header;
  // A cancel carries the id of the order it cancels, so its reply must not pass for the answer to
  // the request that placed that order.
  if (kind != 'c') marks_.answer(client_order_id);
  OrderShadow* shadow = orders_.find(client_order_id);
  const InstrumentId instrument = shadow != nullptr ? InstrumentId{shadow->instrument}
                                                    : InstrumentId::none();
  const ClientOrderId id{client_order_id};
  // Clamped, because a plain cast would wrap: 4294980305 would become 13009 and set off a login.
  // Here it becomes INT32_MAX.
  const auto code = static_cast<int32_t>(
      h.error_code < INT32_MIN ? INT32_MIN : (h.error_code > INT32_MAX ? INT32_MAX : h.error_code));
  ErrorVerdict verdict;
  if (h.has_error) {
    verdict = classify_error(code, h.error_message);
    // An error without a code still refused the request: the engine must see a reason.
    if (verdict.reason == RejectReason::None) verdict.reason = RejectReason::VenueReject;
  }
  // usOut is the venue's send time: its ms, rounded up.
  const int64_t venue_ns = h.us_out > 0 ? ((h.us_out + 999) / 1000) * 1'000'000 : 0;
  if (h.has_error) {
    // Several orders may fail on the same lapsed login; the flag keeps each of them from sending
    // another one. The failed order itself is not sent again.
    if ((code == kDpfNotAuthorised || code == kDpfUnauthorised) && p.auth_in_flight == 0) {
      send_auth(kIdReauth);
    }
    if (verdict.cls == ErrorClass::rate_limited) {
      // The bucket is brought up to now before it is emptied, so time that passed before the limit
      // was hit earns no tokens afterwards.
      bucket_.refill(monotonic_ns());
      bucket_.tokens = 0;
    }
  }
  RingWriter* const w = event_writer_;
  // An empty id leaves the stored one alone. The field is zeroed first, so a shorter id does not
  // keep the tail of a longer one before it.
  const auto take_venue_id = [&] {
    if (shadow == nullptr || reply.order.order_id.empty()) return;
    const std::size_t n = reply.order.order_id.size() < kDpfVenueIdLen ? reply.order.order_id.size()
                                                                       : kDpfVenueIdLen;
    std::memset(shadow->venue_order_id, 0, sizeof shadow->venue_order_id);
    std::memcpy(shadow->venue_order_id, reply.order.order_id.data(), n);
    shadow->venue_order_id_len = static_cast<uint8_t>(n);
  };
  // With the setting off, the engine gets its ack from the order notifications through
  // post_staged.
  const auto ack = [&] {
    if (config_.emit_ack_from_response != 0 && w != nullptr) {
      (void)emit_order_ack(*w, venue_id_, instrument, id, reply.order.order_id, false, venue_ns);
    }
  };
  const auto reject = [&] {
    if (w != nullptr) {
      (void)emit_order_reject(*w, venue_id_, instrument, id, verdict.reason, code,
                              h.error_message);
    }
  };
  // An error that leaves the request's fate open, or a success whose result does not read:
  // the venue may have carried it out. No event, every entry stays, a round tells; a reject
  // would let the engine forget an order that works.
  const bool own = kind == 'n' || kind == 'r' || kind == 'c';
  // A new order or an edit must bring back an order id. A cancel may do without one as long as its
  // count was read, so a count of 0 is an answer and a negative one is not.
  const bool unread =
      !h.has_error && reply.order.order_id.empty() && (kind != 'c' || reply.result_value < 0);
  // A code the venue does not document is no proof the request was refused either.
  const bool open = h.has_error && (verdict.cls == ErrorClass::unknown || !verdict.known);
  if (own && (open || unread)) {
    // While edit_pending is set, post_staged holds back the old order's acks; with no further
    // answer coming for this edit, it must be cleared here.
    if (kind == 'r' && shadow != nullptr && shadow->replaced_id != 0) {
      if (OrderShadow* old = orders_.find(shadow->replaced_id)) old->edit_pending = 0;
    }
    const uint8_t request = kind == 'n' ? 0 : (kind == 'c' ? 1 : 2);
    OrderSide::outcome_unknown(*this, request, client_order_id,
                               h.has_error ? h.error_message : "unreadable result",
                               h.has_error ? code : 0);
    if (h.has_error) apply_error_class(verdict.cls, code, h.error_message);
    OrderSide::ask_reconcile(*this);
    return;
  }
  switch (kind) {
    case 'n':
      if (h.has_error) {
        reject();
        drop_order(orders_, labels_, client_order_id);
        apply_error_class(verdict.cls, code, h.error_message);
      } else {
        take_venue_id();
        ack();
      }
      break;
    case 'r':
      if (shadow != nullptr && shadow->replaced_id != 0) {
        if (OrderShadow* old = orders_.find(shadow->replaced_id)) old->edit_pending = 0;
      }
      if (h.has_error) {
        reject();
        // The order it meant to change stays; the label map still names that one.
        if (shadow != nullptr) (void)orders_.erase_order(client_order_id);
        apply_error_class(verdict.cls, code, h.error_message);
        break;
      }
      if (shadow != nullptr) {
        take_venue_id();
        // Take an order 100 edited to 101 and then to 102: the label is 100 and the replaced id
        // 101. Label 100 is pointed at 102 and entry 101 is erased. The comparisons with
        // client_order_id keep the live order from being mapped to itself or erased.
        const uint64_t label = shadow->label_id;
        const uint64_t replaced = shadow->replaced_id;
        // Notifications keep naming the first label: it now means this order.
        if (label != 0 && label != client_order_id) (void)labels_.insert(label, client_order_id);
        if (replaced != 0 && replaced != client_order_id) erase_order(replaced);
      }
      ack();
      break;
    case 'c':
      if (h.has_error) {
        // Not found, closed, filled, not open: the venue does not say whether it filled, the
        // order's executions and the round do.
        if (w != nullptr) {
          const uint8_t flags =
              verdict.reason == RejectReason::VenueUnknownOrder ? kRejectOutcomeOpen : 0;
          (void)emit_cancel_reject(*w, venue_id_, instrument, id, verdict.reason, code,
                                   h.error_message, flags);
        }
        apply_error_class(verdict.cls, code, h.error_message);
      } else if (reply.result_value == 0) {
        // A count of zero means the venue accepted the request but found nothing to cancel. The
        // shadow stays in the table.
        if (w != nullptr) {
          (void)publish_order_failure(*w, venue_id_, instrument, id,
                                      RejectReason::VenueUnknownOrder, kDpfNoLabel);
        }
      } else if (p.all_channels_subscribed != 0) {
        // user.orders reports the cancel, with what was filled before it.
        return;
      } else {
        // Without the full set of channels this reply may be the only report of the cancel, so the
        // event is made here. The filled amount is read from the shadow before the drop removes
        // it.
        if (w != nullptr) {
          (void)emit_order_canceled(*w, venue_id_, instrument, id, reply.order.order_id,
                                    shadow != nullptr ? shadow->filled : 0, venue_ns);
        }
        drop_order(orders_, labels_, client_order_id);
      }
      break;
    default:
      return;
  }
  ++status_.order_events;
}

}  // namespace quovix::venues::deribit
