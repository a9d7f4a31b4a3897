#include "venues/coinbase/advanced_user_frames.hpp"

#include <algorithm>
#include <cstring>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/md_event_head.hpp"
#include "quovix/venues/text/json_cursor.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

constexpr std::size_t kAuInitialParserBytes = std::size_t{1} << 16;

template <std::size_t N>
[[gnu::always_inline]] inline bool au_is(std::string_view k, const char (&lit)[N]) noexcept {
  return std::memcmp(k.data(), lit, N - 1) == 0;
}

// A key's text: the raw bytes when they hold no escape (the common case, no copy), else
// unescaped into the parser's string buffer.
bool au_key(od::field& f, std::string_view& out) noexcept {
  const char* k = f.key().raw();
  std::size_t n = 0;
  while (k[n] != '"' && k[n] != '\\') ++n;
  if (k[n] == '"') {
    out = {k, n};
    return true;
  }
  return f.unescaped_key().get(out) == SUCCESS;
}

// A string member's text; any other value gives an empty text and is left for the
// iteration to skip. False only when the value itself is broken.
bool au_string_or_empty(od::value v, std::string_view& out) noexcept {
  out = {};
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type != od::json_type::string) return true;
  return v.get_string().get(out) == SUCCESS;
}

void au_put_text(uint8_t* ev, std::size_t at, std::size_t len_at, std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), kAdvTextMax);
  if (n != 0) std::memcpy(ev + at, text.data(), n);
  ev[len_at] = static_cast<uint8_t>(n);
}

// The next 128 bytes of the batch, head written and payload zeroed; null when they do not
// fit (the order's remaining work is dropped and the result says so).
uint8_t* au_event(AdvUserContext& ctx, EventType type, uint32_t instrument,
                  uint64_t client_order_id) noexcept {
  if (ctx.capacity < ctx.offset || ctx.capacity - ctx.offset < kAdvUserEventBytes) {
    ctx.result.batch_full = true;
    return nullptr;
  }
  uint8_t* ev = ctx.batch + ctx.offset;
  const MdReceipt receipt{ctx.feed.venue, ctx.wall_ns, ctx.tsc};
  write_md_head(ev, kAdvUserEventBytes, type, 0, receipt, instrument, 0, 0);
  std::memset(ev + 64, 0, kAdvUserEventBytes - 64);
  event_store<uint64_t>(ev, kAdvClientIdAt, client_order_id);
  ctx.offset += kAdvUserEventBytes;
  ctx.result.bytes += kAdvUserEventBytes;
  ++ctx.result.events;
  return ev;
}

// A "CANCELLED" or "EXPIRED" order's closing event: venue order id and this update's
// cumulative quantity.
bool au_closing_event(AdvUserContext& ctx, EventType type, uint32_t instrument, uint64_t id,
                      const AdvOrderUpdate& u, int64_t cumulative) noexcept {
  uint8_t* ev = au_event(ctx, type, instrument, id);
  if (ev == nullptr) return false;
  au_put_text(ev, kAdvVenueIdAt, kAdvVenueIdLenAt, u.order_id);
  event_store<int64_t>(ev, kAdvCumulativeAt, cumulative);
  return true;
}

enum class AuStep : uint8_t { Ok, Malformed };

AuStep au_orders(AdvUserContext& ctx, od::value v) noexcept {
  od::array orders;
  if (v.get_array().get(orders) != SUCCESS) return AuStep::Malformed;
  for (auto element : orders) {
    od::object order;
    if (element.get_object().get(order) != SUCCESS) return AuStep::Malformed;
    AdvOrderUpdate u;
    if (!read_adv_order_update(order, u) || !apply_adv_order_update(ctx, u)) {
      return AuStep::Malformed;
    }
  }
  return AuStep::Ok;
}

AuStep au_events(AdvUserContext& ctx, od::value v) noexcept {
  od::array events;
  if (v.get_array().get(events) != SUCCESS) return AuStep::Malformed;
  for (auto element : events) {
    od::object event;
    if (element.get_object().get(event) != SUCCESS) return AuStep::Malformed;
    for (auto member : event) {
      od::field f;
      std::string_view key;
      if (std::move(member).get(f) != SUCCESS || !au_key(f, key)) return AuStep::Malformed;
      if (key.size() == 6 && au_is(key, "orders") && au_orders(ctx, f.value()) != AuStep::Ok) {
        return AuStep::Malformed;
      }
    }
  }
  return AuStep::Ok;
}

// The end of a malformed frame: counted; what was applied is handed back, nothing else.
void au_malformed(AdvUserFeed& feed, AdvUserFrame& r) noexcept {
  ++feed.counters.malformed_frames;
  r.outcome = kAdvUserMalformed;
  r.control = kAdvControlNone;
  r.message = {};
  r.has_sequence = false;
  r.sequence = 0;
}

}  // namespace

AdvUserFeed::AdvUserFeed(const InstrumentIndex* index, uint8_t venue_index, std::size_t max_bytes)
    : parser(max_bytes), symbols(index), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved =
      parser.allocate(std::min(max_bytes, kAuInitialParserBytes), kAdvUserFrameMaxDepth);
  (void)reserved;
}

bool read_adv_sequence_num(od::value v, uint64_t& out, bool& broken) noexcept {
  broken = false;
  od::json_type type;
  if (v.type().get(type) != SUCCESS) {
    broken = true;
    return false;
  }
  if (type != od::json_type::number) return false;
  std::string_view token = v.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                            token.back() == '\r' || token.back() == '\n')) {
    token.remove_suffix(1);
  }
  return json_text::plain_uint(token, out);
}

bool read_adv_order_update(od::object& order, AdvOrderUpdate& u) noexcept {
  u = AdvOrderUpdate{};
  for (auto member : order) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || !au_key(f, key)) return false;
    std::string_view* slot = nullptr;
    switch (key.size()) {
      case 6:
        if (au_is(key, "status")) slot = &u.status;
        break;
      case 8:
        if (au_is(key, "order_id")) slot = &u.order_id;
        break;
      case 10:
        if (au_is(key, "product_id")) slot = &u.product_id;
        break;
      case 13:
        if (au_is(key, "time_in_force")) {
          slot = &u.time_in_force;
        } else if (au_is(key, "reject_reason")) {
          slot = &u.reject_reason;
        }
        break;
      case 15:
        if (au_is(key, "client_order_id")) slot = &u.client_order_id;
        break;
      case 19:
        if (au_is(key, "cumulative_quantity")) slot = &u.cumulative_quantity;
        break;
      default:
        break;
    }
    if (slot != nullptr && !au_string_or_empty(f.value(), *slot)) return false;
  }
  return true;
}

bool apply_adv_order_update(AdvUserContext& ctx, const AdvOrderUpdate& u) noexcept {
  AdvUserFeed& feed = ctx.feed;
  ++feed.counters.order_updates;
  const ParsedClientOrderId parsed = parse_client_order_id(u.client_order_id);
  if (!parsed.ok) {
    ++feed.counters.foreign_orders;
    return true;
  }
  const int32_t found =
      feed.symbols != nullptr && !u.product_id.empty() ? feed.symbols->find(feed.venue, u.product_id)
                                                       : -1;
  if (found < 0) {
    ++feed.counters.unknown_products;
    return true;
  }
  if (u.status.empty() || u.order_id.empty()) return false;
  const auto instrument = static_cast<uint32_t>(found);
  const uint64_t id = parsed.id.get();

  std::size_t at = AdvProgressSlots::find(feed.progress, id);
  if (at == kAdvProgressSlots) {
    if (feed.progress_count >= kAdvProgressLimit) {
      ++feed.counters.table_full;
      return true;
    }
    at = AdvProgressSlots::place(feed.progress, id);
    feed.progress[at] = AdvOrderProgress{id, 0, false, 1};
    ++feed.progress_count;
  }
  AdvOrderProgress& slot = feed.progress[at];

  const bool failed = u.status == "FAILED";
  if (!failed && !slot.acknowledged) {
    uint8_t* ev = au_event(ctx, EventType::OrderAck, instrument, id);
    if (ev == nullptr) return true;
    au_put_text(ev, kAdvVenueIdAt, kAdvVenueIdLenAt, u.order_id);
    slot.acknowledged = true;
  }

  int64_t cumulative = 0;
  if (!u.cumulative_quantity.empty()) {
    const DecimalResult q = parse_decimal(u.cumulative_quantity);
    if (!q) return false;
    cumulative = q.value();
  }
  if (cumulative > slot.filled) {
    slot.filled = cumulative;
    AdvUserFrame& r = ctx.result;
    if (r.fill_check_count < kAdvMaxFillChecks) {
      AdvFillCheck& c = r.fill_checks[r.fill_check_count++];
      c.client_order_id = id;
      c.instrument = instrument;
      c.cumulative = cumulative;
      const std::size_t n = std::min(u.order_id.size(), kAdvTextMax);
      std::memcpy(c.venue_order_id, u.order_id.data(), n);
      std::memset(c.venue_order_id + n, 0, kAdvTextMax - n);
      c.venue_order_id_len = static_cast<uint8_t>(n);
      ++feed.counters.fill_checks;
    } else {
      r.fill_checks_cut = true;
    }
  }

  const bool immediate = u.time_in_force == "IMMEDIATE_OR_CANCEL" || u.time_in_force == "FILL_OR_KILL";
  if (u.status == "CANCELLED") {
    const EventType type = immediate ? EventType::OrderStatus : EventType::OrderCanceled;
    if (!au_closing_event(ctx, type, instrument, id, u, cumulative)) return true;
  } else if (u.status == "EXPIRED") {
    if (!au_closing_event(ctx, EventType::OrderStatus, instrument, id, u, cumulative)) return true;
  } else if (failed) {
    uint8_t* ev = au_event(ctx, EventType::OrderReject, instrument, id);
    if (ev == nullptr) return true;
    ev[kAdvRejectReasonAt] = static_cast<uint8_t>(map_failure_reason(u.reject_reason).reason);
    au_put_text(ev, kAdvRejectTextAt, kAdvRejectTextLenAt, u.reject_reason);
  } else if (u.status != "FILLED") {
    return true;  // still working
  }
  AdvProgressSlots::erase_at(feed.progress, at);
  --feed.progress_count;
  return true;
}

void read_adv_user_frame(AdvUserFeed& feed, std::size_t length, const char* text, int64_t wall_ns,
                         uint64_t tsc, AdvUserFrame& r, uint8_t* batch,
                         std::size_t capacity) noexcept {
  ++feed.counters.frames;
  r.outcome = kAdvUserNothing;
  r.bytes = 0;
  r.events = 0;
  r.control = kAdvControlNone;
  r.message = {};
  r.has_sequence = false;
  r.sequence = 0;
  r.fill_checks_cut = false;
  r.batch_full = false;
  r.fill_check_count = 0;
  if (text == nullptr) return au_malformed(feed, r);
  if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
  }
  if (length > feed.parser.max_capacity()) return au_malformed(feed, r);

  od::document doc;
  od::object root;
  const simdjson::padded_string_view view(text, length, length + kAdvFramePadding);
  if (feed.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return au_malformed(feed, r);
  }
  AdvUserContext ctx{feed, r, batch, capacity, 0, wall_ns, tsc};
  std::string_view channel;
  bool has_channel = false;
  bool any_member = false;
  for (auto member : root) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || !au_key(f, key)) return au_malformed(feed, r);
    any_member = true;
    switch (key.size()) {
      case 4:
        if (au_is(key, "type")) {
          std::string_view type;
          if (!au_string_or_empty(f.value(), type)) return au_malformed(feed, r);
          if (type == "error") r.control = kAdvControlError;
        }
        break;
      case 6:
        if (au_is(key, "events") && has_channel && channel == "user" &&
            au_events(ctx, f.value()) != AuStep::Ok) {
          return au_malformed(feed, r);
        }
        break;
      case 7:
        if (au_is(key, "channel")) {
          if (f.value().get_string().get(channel) != SUCCESS) return au_malformed(feed, r);
          has_channel = true;
        } else if (au_is(key, "message")) {
          if (!au_string_or_empty(f.value(), r.message)) return au_malformed(feed, r);
        }
        break;
      case 12:
        if (au_is(key, "sequence_num")) {
          bool broken = false;
          if (!read_adv_sequence_num(f.value(), r.sequence, broken)) return au_malformed(feed, r);
          r.has_sequence = true;
        }
        break;
      default:
        break;
    }
  }
  // On-Demand reads only what it is asked for: behind the root object there must be
  // nothing at all.
  const char* rest = nullptr;
  if (!any_member || doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return au_malformed(feed, r);
  }

  if (r.control == kAdvControlError) {
    ++feed.counters.control_frames;
    r.outcome = kAdvUserRefused;
  } else if (!has_channel) {
    au_malformed(feed, r);
  } else if (channel == "subscriptions") {
    ++feed.counters.control_frames;
    r.control = kAdvControlSubscriptions;
  } else if (channel == "heartbeats") {
    ++feed.counters.control_frames;
    r.control = kAdvControlHeartbeat;
  } else if (r.events != 0) {
    r.outcome = kAdvUserEvents;
  } else if (r.fill_check_count == 0 && !r.fill_checks_cut && !r.batch_full) {
    ++feed.counters.idle_frames;
  }
}

}  // namespace quovix::venues::coinbase
