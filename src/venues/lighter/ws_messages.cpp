#include "venues/lighter/ws_messages.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "quovix/core/assert.hpp"

namespace quovix::venues::lighter {
namespace {

namespace od = simdjson::ondemand;
using json_members::is;
using json_members::Seen;
using simdjson::SUCCESS;

constexpr std::string_view kWmSubscribedPrefix = "subscribed/";
constexpr std::string_view kWmByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kWmUnreadableReply = "unreadable reply: ";
constexpr std::size_t kWmBodyShown = 160;

// A string member into out; another kind of value leaves it empty. False only for JSON the
// parser cannot read.
bool wm_text_member(od::value& v, std::string_view& out) noexcept {
  const simdjson::error_code e = v.get_string().get(out);
  if (e == SUCCESS) return true;
  out = {};
  return e == simdjson::INCORRECT_TYPE;
}

// What the members of a reply left, wherever they were.
struct WmReplyRead {
  SendTxReply reply;
  bool is_reply = false;
  bool has_id = false;
};

void wm_take_code(WmReplyRead& r, od::value& v) noexcept {
  int64_t code = 0;
  if (!read_int_value(v, code)) return;
  r.reply.code = code;
  if (code != 0 && code != 200) r.reply.error = 1;
}

// "id": a string's contents or a number's own text; any other value is no id.
bool wm_read_id(od::value& v, WmReplyRead& r) noexcept {
  od::json_type t{};
  if (v.type().get(t) != SUCCESS) return false;
  if (t == od::json_type::number) {
    r.reply.id = json_members::scalar_text(v);
    r.has_id = true;
  } else if (t == od::json_type::string) {
    if (v.get_string().get(r.reply.id) != SUCCESS) return false;
    r.has_id = true;
  }
  return true;
}

// "error": an object's "code" and "message", or a string as the message.
bool wm_read_error(od::value& v, WmReplyRead& r) noexcept {
  od::json_type t{};
  if (v.type().get(t) != SUCCESS) return false;
  if (t == od::json_type::string) {
    r.reply.error = 1;
    return v.get_string().get(r.reply.message) == SUCCESS;
  }
  if (t != od::json_type::object) return true;
  r.reply.error = 1;
  od::object o;
  if (v.get_object().get(o) != SUCCESS) return false;
  Seen seen;
  return json_members::each(o, [&](std::string_view key, od::value& m) {
    if (is(key, "code")) {
      if (!seen.first(0)) return false;
      wm_take_code(r, m);
      return true;
    }
    if (is(key, "message")) return seen.first(1) && wm_text_member(m, r.reply.message);
    return true;
  });
}

// Bits of the reply members in a Seen, above those of the envelope.
constexpr unsigned kWmRmId = 8, kWmRmCode = 9, kWmRmMessage = 10, kWmRmError = 11, kWmRmTxHash = 12,
                   kWmRmQuota = 13, kWmRmPredicted = 14;

// One member of a reply, at the top level or in "data" (where "message" and the two
// numbers fill the reply without making one). Not a reply member: true, untouched.
bool wm_read_reply_member(std::string_view key, od::value& v, Seen& seen, WmReplyRead& r,
                          bool in_data) noexcept {
  switch (key.size()) {
    case 2:
      if (!is(key, "id")) return true;
      r.is_reply = true;
      return seen.first(kWmRmId) && wm_read_id(v, r);
    case 4:
      if (!is(key, "code")) return true;
      if (!seen.first(kWmRmCode)) return false;
      r.is_reply = true;
      wm_take_code(r, v);
      return true;
    case 5:
      if (!is(key, "error")) return true;
      r.is_reply = true;
      return seen.first(kWmRmError) && wm_read_error(v, r);
    case 7:
      if (is(key, "tx_hash")) {
        r.is_reply = true;
        return seen.first(kWmRmTxHash);
      }
      if (!is(key, "message")) return true;
      r.is_reply = r.is_reply || !in_data;
      return seen.first(kWmRmMessage) && wm_text_member(v, r.reply.message);
    case 22:
      if (!is(key, "volume_quota_remaining")) return true;
      if (!seen.first(kWmRmQuota)) return false;
      r.is_reply = r.is_reply || !in_data;
      (void)read_int_value(v, r.reply.volume_quota_remaining);
      return true;
    case 27:
      if (!is(key, "predicted_execution_time_ms")) return true;
      if (!seen.first(kWmRmPredicted)) return false;
      r.is_reply = r.is_reply || !in_data;
      (void)read_int_value(v, r.reply.predicted_execution_time_ms);
      return true;
    default:
      return true;
  }
}

bool wm_read_data(od::value& v, WmReplyRead& r) noexcept {
  od::object o;
  const simdjson::error_code e = v.get_object().get(o);
  if (e != SUCCESS) return e == simdjson::INCORRECT_TYPE;
  Seen seen;
  return json_members::each(o, [&](std::string_view key, od::value& m) {
    return wm_read_reply_member(key, m, seen, r, true);
  });
}

// "orders" or "trades": one array of rows, or an object whose every member is one (keyed
// by market).
template <class ReadArray>
bool wm_read_row_member(od::value& v, ReadArray&& read_array) noexcept {
  od::json_type t{};
  if (v.type().get(t) != SUCCESS) return false;
  if (t == od::json_type::array) return read_array(v);
  od::object o;
  if (t != od::json_type::object || v.get_object().get(o) != SUCCESS) return false;
  for (auto m : o) {
    od::field f;
    if (std::move(m).get(f) != SUCCESS || !read_array(f.value())) return false;
  }
  return true;
}

// Nothing but blanks behind what was read: a document followed by more text, or cut
// inside, does not pass.
bool wm_at_document_end(od::document& doc) noexcept {
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

bool wm_read_message(MessageReader& reader, std::size_t length, const char* text, WsMessage& m,
                     WmReplyRead& r) noexcept {
  if (text == nullptr || length == 0 || length > reader.capacity) return false;
  od::document doc;
  od::object root;
  const simdjson::padded_string_view view(text, length, length + kMessagePadding);
  if (reader.parser->iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return false;
  }
  Seen seen;
  const bool ok = json_members::each(root, [&](std::string_view key, od::value& v) {
    switch (key.size()) {
      case 4:
        if (is(key, "type")) return seen.first(0) && wm_text_member(v, m.type);
        if (is(key, "data")) return seen.first(1) && wm_read_data(v, r);
        break;
      case 6:
        if (is(key, "orders")) {
          m.has_orders = true;
          return seen.first(2) && wm_read_row_member(v, [&](od::value& a) {
                   return read_order_array(a, reader.order_rows);
                 });
        }
        if (is(key, "trades")) {
          m.has_trades = true;
          return seen.first(3) && wm_read_row_member(v, [&](od::value& a) {
                   return read_account_trades(a, reader.account_index, reader.trade_rows);
                 });
        }
        break;
      case 7:
        if (is(key, "channel")) return seen.first(4) && wm_text_member(v, m.channel);
        break;
      default:
        break;
    }
    return wm_read_reply_member(key, v, seen, r, false);
  });
  return ok && wm_at_document_end(doc);
}

WsKind kWmind_of(const WsMessage& m) noexcept {
  if (m.subscribed || m.type == "connected" || m.type == "pong") return WsKind::Ignore;
  if (m.has_orders) return WsKind::Orders;
  if (m.has_trades) return WsKind::Trades;
  if (!m.is_reply) return WsKind::Ignore;
  return m.has_id || m.reply.error == 0 ? WsKind::Reply : WsKind::ErrorWithoutId;
}

// The body behind its padding in reader.body; false when it cannot be had.
bool wm_padded_body(MessageReader& reader, std::string_view body) noexcept {
  const std::size_t need = body.size() + kMessagePadding;
  if (reader.body.size() < need) {
    try {
      reader.body.resize(need);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  std::memcpy(reader.body.data(), body.data(), body.size());
  std::memset(reader.body.data() + body.size(), 0, kMessagePadding);
  return true;
}

bool wm_read_sendtx_body(MessageReader& reader, std::string_view body, SendTxReply& out) noexcept {
  if (body.starts_with(kWmByteOrderMark)) body.remove_prefix(kWmByteOrderMark.size());
  if (body.empty() || body.size() > reader.capacity || !wm_padded_body(reader, body)) return false;
  od::document doc;
  od::object root;
  const simdjson::padded_string_view view(reader.body.data(), body.size(), reader.body.size());
  if (reader.parser->iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return false;
  }
  Seen seen;
  const bool ok = json_members::each(root, [&](std::string_view key, od::value& v) {
    if (is(key, "code")) return seen.first(0) && (read_int_value(v, out.code), true);
    if (is(key, "message")) return seen.first(1) && wm_text_member(v, out.message);
    if (is(key, "volume_quota_remaining")) {
      return seen.first(2) && (read_int_value(v, out.volume_quota_remaining), true);
    }
    if (is(key, "predicted_execution_time_ms")) {
      return seen.first(3) && (read_int_value(v, out.predicted_execution_time_ms), true);
    }
    return true;
  });
  return ok && wm_at_document_end(doc);
}

}  // namespace

MessageReader::MessageReader(int64_t account, std::size_t capacity_bytes) noexcept
    : parser(std::make_unique<od::parser>(simdjson::SIMDJSON_MAXSIZE_BYTES)),
      account_index(account),
      capacity(capacity_bytes) {
  // Everything a message needs is taken now: a failure here wm_has no later recovery.
  const simdjson::error_code allocated = parser->allocate(capacity_bytes, kReaderDepth);
  QUOVIX_ASSERT(allocated == SUCCESS);
  order_rows.reserve(kReservedRows);
  trade_rows.reserve(kReservedRows);
}

MessageReader::~MessageReader() = default;

WsMessage parse_ws_message(MessageReader& reader, std::size_t length, const char* text) noexcept {
  reader.order_rows.clear();
  reader.trade_rows.clear();
  WsMessage m;
  WmReplyRead r;
  if (!wm_read_message(reader, length, text, m, r)) {
    reader.order_rows.clear();
    reader.trade_rows.clear();
    return WsMessage{};
  }
  m.subscribed = m.type.starts_with(kWmSubscribedPrefix);
  m.reply = r.reply;
  m.is_reply = r.is_reply;
  m.has_id = r.has_id;
  m.kind = kWmind_of(m);
  return m;
}

bool parse_sendtx_reply(MessageReader& reader, std::string_view body, SendTxReply& out,
                        ReplyErrorText& error) noexcept {
  out = SendTxReply{};
  error = ReplyErrorText{};
  // The parser's buffers are about to be reused: no row keeps a view into them.
  reader.order_rows.clear();
  reader.trade_rows.clear();
  if (wm_read_sendtx_body(reader, body, out)) {
    out.error = out.code != 200 ? 1 : 0;
    return true;
  }
  out = SendTxReply{};
  const std::size_t shown = std::min(body.size(), kWmBodyShown);
  std::memcpy(error.data, kWmUnreadableReply.data(), kWmUnreadableReply.size());
  if (shown != 0) std::memcpy(error.data + kWmUnreadableReply.size(), body.data(), shown);
  error.size = static_cast<uint8_t>(kWmUnreadableReply.size() + shown);
  return false;
}

}  // namespace quovix::venues::lighter
