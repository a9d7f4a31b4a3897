/*
 * Reads the JSON the venue sends back and copies its known members into flat records, in one
 * forward pass over simdjson's on-demand values. Trade replies take the strict path:
 * parse_ws_event walks the root object, hands "data" to read_order_reply_row, and gives up on the
 * whole text when a known member is not a string. Event frames of the private connection take the
 * lenient path: parse_private_event tolerates members of another type and still returns a
 * completed record when the JSON breaks off. The text fields are views, so a caller must finish
 * with a record before the same parser takes another text.
 */
#include "venues/okx/order_replies.hpp"

#include <cstring>
#include <utility>

#include "quovix/venues/text/json_read.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// A member of ours whose value must be a JSON string; false when it is not one.
bool reply_text(od::value& v, std::string_view& out) noexcept {
  return v.get_string().get(out) == SUCCESS;
}

// The row's members by their unescaped key; each of ours must be a string.
bool reply_row_members(od::object& row, WsReply& out) noexcept {
  // A repeated key overwrites the earlier value, so the last one counts here.
  for (auto member : row) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return false;
    }
    std::string_view* text = nullptr;
    if (key == "ordId") {
      text = &out.ord_id;
    } else if (key == "clOrdId") {
      text = &out.cl_ord_id;
    } else if (key == "reqId") {
      text = &out.req_id;
    } else if (key == "sMsg") {
      text = &out.s_msg;
    } else if (key == "sCode") {
      std::string_view code;
      if (!reply_text(f.value(), code)) return false;
      out.s_code = parse_code_text(code);
      continue;
    } else if (key == "ts") {
      std::string_view ts;
      if (!reply_text(f.value(), ts)) return false;
      int64_t ms = 0;
      // A string that is not an integer gives 0 and keeps the row, while a "ts" that is not a
      // string has already failed it.
      out.ts = parse_int_text(ts, ms) ? ms : 0;
      continue;
    } else {
      continue;
    }
    if (!reply_text(f.value(), *text)) return false;
  }
  return true;
}

// A value of another type leaves the field as it came; any other error means the frame is
// broken, and nothing more of it may be looked at.
enum class ReplyRead : uint8_t { Ok, Broken };

// Ok also covers a value of another type, so a caller that must know whether out was really set
// passes read.
ReplyRead reply_event_text(od::value& v, std::string_view& out, bool* read = nullptr) noexcept {
  std::string_view s;
  const simdjson::error_code e = v.get_string().get(s);
  if (e == SUCCESS) {
    out = s;
    if (read != nullptr) *read = true;
    return ReplyRead::Ok;
  }
  return e == simdjson::INCORRECT_TYPE ? ReplyRead::Ok : ReplyRead::Broken;
}

ReplyRead reply_channel(od::value& v, std::string_view& channel) noexcept {
  od::object arg;
  const simdjson::error_code e = v.get_object().get(arg);
  if (e != SUCCESS) return e == simdjson::INCORRECT_TYPE ? ReplyRead::Ok : ReplyRead::Broken;
  for (auto member : arg) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return ReplyRead::Broken;
    }
    // The value is touched only when the key matches; the iteration steps over the others.
    if (key == "channel" && reply_event_text(f.value(), channel) == ReplyRead::Broken) {
      return ReplyRead::Broken;
    }
  }
  return ReplyRead::Ok;
}

}  // namespace

bool read_order_reply_row(od::value& data, WsReply& out) noexcept {
  od::array rows;
  if (data.get_array().get(rows) != SUCCESS) return false;
  // The loop body returns on its first pass; an empty array falls through to true with out
  // unchanged.
  for (auto element : rows) {
    od::object row;
    if (element.get_object().get(row) != SUCCESS) return false;
    // Only the first row: a batch reply is not ours to read.
    return reply_row_members(row, out);
  }
  return true;
}

uint8_t parse_ws_event(od::parser& parser, const char* text, std::size_t len,
                       WsReply& out) noexcept {
  out = WsReply{};
  if (text == nullptr) return kWsMalformed;
  // The bare word is not JSON, so it has to be recognised before the brace check turns it away.
  if (len == 4 && std::memcmp(text, "pong", 4) == 0) return kWsPong;
  if (len > kMdParserMaxBytes || !venues::json::braced(text, len)) return kWsMalformed;
  od::document doc;
  od::object root;
  // The stated capacity includes the padding behind the text, which lets the parser work in place
  // without a padded copy.
  if (parser.iterate(simdjson::padded_string_view(text, len, len + kMdFramePadding)).get(doc) !=
          SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return kWsMalformed;
  }
  bool members = false;
  bool row_read = false;
  int32_t row_code = -1;
  for (auto member : root) {
    od::field f;
    std::string_view key;
    if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
      return kWsMalformed;
    }
    members = true;
    std::string_view* field = nullptr;
    if (key == "id") {
      field = &out.id;
    } else if (key == "op") {
      field = &out.op;
    } else if (key == "event") {
      field = &out.event;
    } else if (key == "msg") {
      field = &out.msg;
    } else if (key == "code") {
      std::string_view code;
      if (!reply_text(f.value(), code)) return kWsMalformed;
      out.code = parse_code_text(code);
      continue;
    } else if (key == "data") {
      // Cleared so that a row without "sCode" cannot inherit the code of an earlier "data" member.
      out.s_code = -1;
      if (!read_order_reply_row(f.value(), out)) return kWsMalformed;
      row_read = true;
      row_code = out.s_code;
      continue;
    } else {
      continue;
    }
    if (!reply_text(f.value(), *field)) return kWsMalformed;
  }
  if (!members || out.code < 0) return kWsMalformed;
  // The row's own code wins when it is readable: "code" 1 with "sCode" 51008 gives 51008. With an
  // empty "data" array, or none, the envelope's code is used, so "code" 0 gives 0.
  out.s_code = row_read && row_code >= 0 ? row_code : out.code;
  return kWsParsed;
}

PrivateParseResult parse_private_event(PrivateFeedStats& stats, od::object& frame,
                                       std::string_view word, PrivateParseResult in) noexcept {
  PrivateParseResult r = in;
  ++stats.control;
  r.event = event_kind(word.size(), word.data());
  bool code_read = false;
  // The first of a repeated member counts; a second "code" leaves a login unproven.
  bool arg_seen = false;
  bool msg_seen = false;
  bool code_seen = false;
  bool code_twice = false;
  bool any = false;
  // The caller has already read into the object to find "event", so it is rewound first. If that
  // fails or the object is empty, the loop is skipped and a login ends up refused for want of a
  // code.
  if (frame.reset().get(any) == SUCCESS && any) {
    for (auto member : frame) {
      od::field f;
      std::string_view key;
      // Breaking out instead of returning lets the verdict below still be reached with what was
      // read so far.
      if (std::move(member).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) break;
      ReplyRead read = ReplyRead::Ok;
      if (key == "arg" && !arg_seen) {
        arg_seen = true;
        read = reply_channel(f.value(), r.channel);
      } else if (key == "msg" && !msg_seen) {
        msg_seen = true;
        read = reply_event_text(f.value(), r.msg);
      } else if (key == "code") {
        if (code_seen) {
          code_twice = true;
          continue;
        }
        code_seen = true;
        std::string_view code;
        // r.code may already hold 0 from the incoming record, so the value alone cannot show that
        // the venue sent a code; got does.
        bool got = false;
        read = reply_event_text(f.value(), code, &got);
        if (got) {
          r.code = parse_code_text(code);
          code_read = true;
        }
      }
      if (read == ReplyRead::Broken) break;
    }
  }
  // A login counts only when the venue said "0" in so many words: a reply that lost its
  // code is no proof the connection is authenticated.
  const bool refused =
      r.event == WsEventKind::Error ||
      (r.event == WsEventKind::Login && (!(code_read && r.code == 0) || code_twice)) ||
      word == "channel-conn-count-error";
  // Only a login is judged by its code: another event that is neither an error nor the
  // connection-count word is accepted even with a code of 1.
  r.status = refused ? kPrivateRefused : kPrivateNothing;
  r.accepted = refused ? 0 : 1;
  return r;
}

}  // namespace quovix::venues::okx
