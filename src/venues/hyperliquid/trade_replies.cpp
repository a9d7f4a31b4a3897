/*
 * Reads trade-connection frames and REST bodies with simdjson On-Demand into an ActionReply the
 * caller owns. parse_trade_frame branches on the channel and tr_post on the response type, while
 * parse_rest_action_reply first makes a padded copy of the body; order answers from both routes
 * meet in parse_action_reply, which passes the status array to tr_statuses. Both entry points
 * clear the reply first and call tr_whole last, because On-Demand finds faults only in text it has
 * walked. A failure is handed up as false and may leave the reply partly filled, so the result
 * must be checked before the fields are used.
 */
#include "venues/hyperliquid/trade_replies.hpp"

#include <new>
#include <string_view>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "venues/hyperliquid/md_messages.hpp"

#include "md_common.hpp"

namespace quovix::venues::hyperliquid {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// A key no member has: an ordered look-up for it walks the rest of an object.
constexpr std::string_view kTrNoKey = "\x01";

std::string_view tr_trimmed(std::string_view t) noexcept {
  // A raw token can carry the blanks that follow it in the text, up to the next token. The four
  // characters are the whitespace JSON allows.
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                        t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// A JSON integer as its text spells it: the parser's own reading would take 1.0 or 1e2.
bool tr_uint(od::value& v, uint64_t& out) noexcept {
  return json_text::plain_uint(tr_trimmed(v.raw_json_token()), out);
}

// Absent or of another type leaves the default; anything else is a fault of the text.
bool tr_benign(simdjson::error_code e) noexcept {
  return e == SUCCESS || e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE;
}

// A text the reply may leave out: out set only for a string.
bool tr_optional_text(simdjson::simdjson_result<od::value> member, std::string_view& out) noexcept {
  std::string_view text;
  // A number or null gives INCORRECT_TYPE: out keeps its former value and the result is still
  // true. A malformed string gives false.
  const simdjson::error_code e = member.get_string().get(text);
  if (e == SUCCESS) out = text;
  return tr_benign(e);
}

// A refusal text: the string, or kUnreadableError for an absent or other value.
bool tr_refusal(simdjson::simdjson_result<od::value> member, std::string_view& out) noexcept {
  // The default goes in first because tr_optional_text leaves out alone unless it finds a string.
  out = kUnreadableError;
  return tr_optional_text(std::move(member), out);
}

bool tr_decimal(od::value& v, int64_t& out) noexcept {
  std::string_view text;
  // A bare JSON number is refused, since sizes and prices are expected as strings. Nothing is
  // written to out unless the text parses.
  if (v.get_string().get(text) != SUCCESS) return false;
  const DecimalResult r = parse_decimal_rounded(text);
  if (!r) return false;
  out = r.value();
  return true;
}

// The body of a "resting" or "filled" status.
bool tr_order_status(od::value& v, ReplyStatus& s) noexcept {
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return false;
  // One pass over the members accepts them in whatever order they come, and an unknown name counts
  // as read. A repeated "oid", "totalSz" or "avgPx" leaves the last value.
  for (auto member : o) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    od::value& m = f.value();
    // An average may carry more digits than the 1e-8 grid: both round on the ninth.
    const bool read = key.unsafe_is_equal("oid")       ? tr_uint(m, s.venue_order_id)
                      : key.unsafe_is_equal("cloid")   ? tr_optional_text(std::move(m), s.cloid)
                      : key.unsafe_is_equal("totalSz") ? tr_decimal(m, s.total_size)
                      : key.unsafe_is_equal("avgPx")   ? tr_decimal(m, s.average_price)
                                                       : true;
    if (!read) return false;
  }
  return true;
}

bool tr_status(od::value& v, ReplyStatus& s) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  if (type == od::json_type::string) {
    std::string_view text;
    if (v.get_string().get(text) != SUCCESS) return false;
    if (text == "success") {
      s.kind = StatusKind::Success;
    } else if (text == "waitingForFill" || text == "waitingForTrigger") {
      // A trigger order the venue holds before giving it an oid: live, so resting.
      s.kind = StatusKind::Resting;
    } else {
      // The kind stays Other, the default of the fresh ReplyStatus that tr_statuses passes in.
      s.text = text;
    }
    return true;
  }
  od::object o;
  if (type != od::json_type::object || v.get_object().get(o) != SUCCESS) return false;
  for (auto m : o) {
    od::field f;
    if (std::move(m).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("error")) {
      s.kind = StatusKind::Error;
      // Returning from inside the loop leaves later members unread here; the array iteration skips
      // them when it moves to the next element.
      return f.value().get_string().get(s.text) == SUCCESS;
    }
    if (key.unsafe_is_equal("resting") || key.unsafe_is_equal("filled")) {
      s.kind = key.unsafe_is_equal("resting") ? StatusKind::Resting : StatusKind::Filled;
      return tr_order_status(f.value(), s);
    }
  }
  return true;
}

bool tr_statuses(od::value& v, ActionReply& out) noexcept {
  od::array statuses;
  if (v.get_array().get(statuses) != SUCCESS) return false;
  for (auto element : statuses) {
    od::value e;
    // The count is tested before the slot is touched: a 41st element arrives with status_count at
    // 40 and fails instead of being written past the end of the array.
    if (std::move(element).get(e) != SUCCESS || out.status_count == kMaxReplyStatuses) {
      return false;
    }
    ReplyStatus& s = out.statuses[out.status_count];
    // tr_reset zeroes the count but not the slots, so an entry may still hold an earlier reply's
    // values.
    s = ReplyStatus{};
    if (!tr_status(e, s)) return false;
    // The count rises after the entry has been read, so the entries below it are complete even
    // when a later one fails.
    ++out.status_count;
  }
  return true;
}

// An object or array as the text holds it, a scalar as its token.
bool tr_raw(od::value& v, std::string_view& out) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  std::string_view raw;
  simdjson::error_code e = SUCCESS;
  // For a container, raw_json walks to the closing bracket and returns the whole span, whereas the
  // raw token of a value covers its first token alone. A scalar 12 followed by a blank comes out
  // as "12", and a string keeps its quotes.
  if (type == od::json_type::object) {
    od::object o;
    e = v.get_object().get(o);
    if (e == SUCCESS) e = o.raw_json().get(raw);
  } else if (type == od::json_type::array) {
    od::array a;
    e = v.get_array().get(a);
    if (e == SUCCESS) e = a.raw_json().get(raw);
  } else {
    raw = v.raw_json_token();
  }
  out = tr_trimmed(raw);
  return e == SUCCESS;
}

bool tr_info(od::object& response, ActionReply& out) noexcept {
  out.kind = ReplyKind::Info;
  od::object payload;
  if (response.find_field_unordered("payload").get_object().get(payload) != SUCCESS) return false;
  // The type is unescaped into the parser's string buffer, so its view stays valid when the
  // iterator moves on to "data". The unordered look-ups also accept "data" placed before "type".
  if (!tr_optional_text(payload.find_field_unordered("type"), out.info_type)) return false;
  od::value data;
  const simdjson::error_code d = payload.find_field_unordered("data").get(data);
  // An absent "data" leaves info_data empty, as tr_reset set it.
  if (d == simdjson::NO_SUCH_FIELD) return true;
  return d == SUCCESS && tr_raw(data, out.info_data);
}

// A post reply's "data": "id" and "response".
bool tr_post(od::object& data, ActionReply& out) noexcept {
  od::value id;
  // The id is read out before "response" is looked up, because an On-Demand value must be used
  // before the iterator moves on.
  if (data.find_field_unordered("id").get(id) != SUCCESS || !tr_uint(id, out.post_id)) {
    return false;
  }
  od::object response;
  std::string_view type;
  if (data.find_field_unordered("response").get_object().get(response) != SUCCESS ||
      response.find_field_unordered("type").get_string().get(type) != SUCCESS) {
    return false;
  }
  if (type == "info") return tr_info(response, out);
  if (type == "error") {
    out.kind = ReplyKind::Error;
    return tr_refusal(response.find_field_unordered("payload"), out.error_text);
  }
  od::object payload;
  // parse_action_reply does not touch post_id, so the id read above survives.
  return response.find_field_unordered("payload").get_object().get(payload) == SUCCESS &&
         parse_action_reply(payload, out);
}

// Nothing but blanks behind the root object, which itself closes.
bool tr_whole(od::document& doc, od::object& root) noexcept {
  const char* rest = nullptr;
  // The look-up must come first: it takes the iterator past the root's closing brace, or fails if
  // the brace is missing. With {"a":1} {} the location is then at the second object instead of the
  // end, and the result is false. Members not yet read are consumed, so the reply must be
  // extracted before this call.
  return root.find_field(kTrNoKey).error() == simdjson::NO_SUCH_FIELD &&
         doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// The views are emptied as well as the numbers, since they would otherwise point into an earlier
// frame or into a string buffer that the next parse overwrites.
void tr_reset(ActionReply& out) noexcept {
  out.kind = ReplyKind::None;
  out.ok = false;
  out.post_id = 0;
  out.error_text = {};
  out.response_type = {};
  out.info_type = {};
  out.info_data = {};
  out.status_count = 0;
}

}  // namespace

bool parse_action_reply(od::object& reply, ActionReply& out) noexcept {
  // The kind is set before anything is read, so Action alone does not mean the reply was readable.
  out.kind = ReplyKind::Action;
  std::string_view status;
  if (reply.find_field_unordered("status").get_string().get(status) != SUCCESS) return false;
  // A status string other than "ok" takes the refusal path, not just "err".
  out.ok = status == "ok";
  if (!out.ok) return tr_refusal(reply.find_field_unordered("response"), out.error_text);
  od::object response;
  if (reply.find_field_unordered("response").get_object().get(response) != SUCCESS) return false;
  if (!tr_optional_text(response.find_field_unordered("type"), out.response_type)) return false;
  od::object data;
  const simdjson::error_code d = response.find_field_unordered("data").get_object().get(data);
  // A missing "data" is an ok reply with no statuses, but "data":null has the wrong type and makes
  // the reply unreadable.
  if (d == simdjson::NO_SUCH_FIELD) return true;
  if (d != SUCCESS) return false;
  od::value statuses;
  const simdjson::error_code s = data.find_field_unordered("statuses").get(statuses);
  if (s == simdjson::NO_SUCH_FIELD) return true;
  return s == SUCCESS && tr_statuses(statuses, out);
}

TradeFrameOutcome parse_trade_frame(od::parser& parser, std::size_t length, const char* text,
                                    ActionReply& out) noexcept {
  tr_reset(out);
  constexpr TradeFrameOutcome kUnreadable = TradeFrameOutcome::Unreadable;
  if (text == nullptr || length > parser.max_capacity()) return kUnreadable;
  od::document doc;
  od::object frame;
  // The view promises simdjson kFramePadding readable bytes behind the text, which lets it parse
  // in place. The caller's buffer must really have them, as simdjson may read past length.
  const simdjson::padded_string_view view(text, length, length + kFramePadding);
  std::string_view channel;
  if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(frame) != SUCCESS ||
      frame.find_field_unordered("channel").get_string().get(channel) != SUCCESS) {
    return kUnreadable;
  }
  TradeFrameOutcome outcome = TradeFrameOutcome::Parsed;
  if (channel == "post") {
    od::object data;
    if (frame.find_field_unordered("data").get_object().get(data) != SUCCESS ||
        !tr_post(data, out)) {
      return kUnreadable;
    }
  } else if (channel == "error") {
    out.kind = ReplyKind::Error;
    if (!tr_refusal(frame.find_field_unordered("data"), out.error_text)) return kUnreadable;
  } else {
    outcome = TradeFrameOutcome::Ignored;
  }
  // Ignored frames are walked to the end too, so a "pong" that was cut short is Unreadable rather
  // than Ignored.
  return tr_whole(doc, frame) ? outcome : kUnreadable;
}

bool parse_rest_action_reply(std::string_view body, ReplyBodyBuffer& buffer,
                             ActionReply& out) noexcept {
  tr_reset(out);
  // The size is tested before the copy, so an oversized body does not make the buffer grow.
  if (body.size() > kReplyBodyMaxBytes || body.size() > buffer.parser.max_capacity()) {
    return false;
  }
  // The buffer keeps its storage: only a body larger than any before allocates.
  try {
    // This overwrites the previous body, so an info_data view or other text kept from an earlier
    // reply must not be used from here on.
    buffer.padded.assign(body);
    buffer.padded.append(kFramePadding, '\0');
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so an allocation failure that escaped would end the process.
    return false;
  }
  od::document doc;
  od::object root;
  // The parser gets the body's length and, separately, the padded size, so the zero bytes are not
  // taken as part of the JSON.
  if (buffer.parser.iterate(buffer.padded.data(), body.size(), buffer.padded.size()).get(doc) !=
          SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return false;
  }
  // The reply is read before tr_whole consumes the rest of the root. A false from the second step
  // leaves out filled from a body that was cut short or had text behind it.
  return parse_action_reply(root, out) && tr_whole(doc, root);
}

}  // namespace quovix::venues::hyperliquid
