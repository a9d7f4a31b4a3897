// Hyperliquid action replies: trade-connection frames through parse_trade_frame and POST
// /exchange bodies through parse_rest_action_reply, as the venue calls them. Any text is
// read or refused without a crash; a reply holds at most 40 statuses, of the documented
// kinds, and only an action reply has any; a text that reads does not once cut before its
// last byte. Where a simdjson DOM reading of the same text is plain (no escapes, no key
// twice in an object the reader looks into, no id or oid written -0), the outcome follows
// from it, and a reply that reads has the DOM's kind, post id, ok flag, texts, info data
// and statuses (count, kind, oid, cloid, text, size and price).
//
// The first input byte: bit 0 picks the reader (0 trade frame, 1 REST body). The rest is
// the text.

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/hyperliquid/md_messages.hpp"
#include "venues/hyperliquid/trade_replies.hpp"

using namespace quovix;
using namespace quovix::venues::hyperliquid;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

// Runs each input text through the venue's own reader and through a second reading built on the
// simdjson DOM, then compares the two. On the DOM side ref_frame passes an action payload to
// ref_action, which goes down through ref_status and ref_order_status, all of them filling one
// Expect. The first result that is not Readable ends that reading; Unreadable demands a refusal,
// and Unsure demands nothing. check_shape looks at the reply of every input, check_against only at
// replies both sides could read. Replies and expectations hold views, so they are compared before
// the same parsers are used again.
constexpr std::size_t kMaxInput = std::size_t{1} << 16;

// Kept for the whole process, so the parsers are reused from input to input. The two DOM parsers
// cannot be merged: a DOM parser drops its document at the next parse, and Expect::info_data still
// points into the one held by reference when check_against parses the reply's info data.
struct State {
  simdjson::ondemand::parser frames{kMaxInput};
  ReplyBodyBuffer bodies;
  dom::parser reference;
  dom::parser info_reference;
};

// The DOM's answer, or none when the reading is not plain.
enum class Ref { Readable, Unreadable, Unsure };

// The ref_ functions fill this in as they go, so the fields count only once they return Readable.
// Texts taken from the input, and info_data, belong to the reference parser's document and last
// until its next parse.
struct Expect {
  TradeFrameOutcome outcome = TradeFrameOutcome::Unreadable;
  ReplyKind kind = ReplyKind::None;
  uint64_t post_id = 0;
  bool ok = false;
  std::string_view error_text;
  std::string_view response_type;
  std::string_view info_type;
  bool has_info_data = false;
  dom::element info_data;
  std::vector<ReplyStatus> statuses;
};

// An unsigned integer as the reader takes it; -0 reads as 0 in the DOM but not here.
Ref ref_uint(dom::element e, uint64_t& out) {
  int64_t i = 0;
  // simdjson reports UINT64 only for values above the int64 range: 9223372036854775808 is taken
  // here, while 5 arrives as INT64 and goes on below.
  if (e.type() == dom::element_type::UINT64) {
    return e.get_uint64().get(out) == SUCCESS ? Ref::Readable : Ref::Unsure;
  }
  if (e.type() != dom::element_type::INT64 || e.get_int64().get(i) != SUCCESS || i < 0) {
    return Ref::Unreadable;
  }
  // Both 0 and -0 arrive as an INT64 zero, so a plainly written 0 is left unjudged too.
  if (i == 0) return Ref::Unsure;
  out = static_cast<uint64_t>(i);
  return Ref::Readable;
}

// Only a JSON string is taken; a bare number such as 1.5 makes the reply unreadable, just like a
// string that does not parse.
Ref ref_decimal(dom::element e, int64_t& out) {
  std::string_view text;
  if (e.get_string().get(text) != SUCCESS) return Ref::Unreadable;
  const DecimalResult r = parse_decimal_rounded(text);
  if (!r) return Ref::Unreadable;
  out = r.value();
  return Ref::Readable;
}

// Goes through the members in text order, and the first bad one decides the result. Unknown keys
// are passed over and missing ones leave their defaults, so an empty object is readable.
Ref ref_order_status(dom::element e, ReplyStatus& s) {
  dom::object o;
  if (e.get_object().get(o) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(o)) return Ref::Unsure;
  for (const dom::key_value_pair m : o) {
    Ref r = Ref::Readable;
    if (m.key == "oid") {
      r = ref_uint(m.value, s.venue_order_id);
    } else if (m.key == "cloid") {
      std::string_view cloid;
      // A cloid that is not a string is ignored and stays empty, whereas a bad oid, size or price
      // fails the whole reply.
      if (m.value.get_string().get(cloid) == SUCCESS) s.cloid = cloid;
    } else if (m.key == "totalSz") {
      r = ref_decimal(m.value, s.total_size);
    } else if (m.key == "avgPx") {
      r = ref_decimal(m.value, s.average_price);
    }
    if (r != Ref::Readable) return r;
  }
  return Ref::Readable;
}

Ref ref_status(dom::element e, ReplyStatus& s) {
  std::string_view text;
  if (e.get_string().get(text) == SUCCESS) {
    if (text == "success") {
      s.kind = StatusKind::Success;
    } else {
      s.text = text;
    }
    return Ref::Readable;
  }
  dom::object o;
  if (e.get_object().get(o) != SUCCESS) return Ref::Unreadable;
  // The first of the three known keys in text order settles the status and later members are not
  // looked at, so repeated keys need no unique_keys test here. An object with none of them is
  // still readable and keeps the default kind.
  for (const dom::key_value_pair m : o) {
    if (m.key == "error") {
      s.kind = StatusKind::Error;
      return m.value.get_string().get(s.text) == SUCCESS ? Ref::Readable : Ref::Unreadable;
    }
    if (m.key == "resting" || m.key == "filled") {
      s.kind = m.key == "resting" ? StatusKind::Resting : StatusKind::Filled;
      return ref_order_status(m.value, s);
    }
  }
  return Ref::Readable;
}

// A refusal text: the string, else "unreadable error".
std::string_view ref_refusal(dom::object o, const char* key) {
  std::string_view text;
  return fuzz::text(o, key, text) == fuzz::Has::Text ? text : kUnreadableError;
}

// Takes the whole REST body, or the payload of a post frame; the rules are the same for both.
Ref ref_action(dom::element e, Expect& x) {
  dom::object reply;
  if (e.get_object().get(reply) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(reply)) return Ref::Unsure;
  x.kind = ReplyKind::Action;
  std::string_view status;
  if (fuzz::text(reply, "status", status) != fuzz::Has::Text) return Ref::Unreadable;
  x.ok = status == "ok";
  // A status other than ok is a refusal, and it stays readable even when its response is no
  // string: the text is then kUnreadableError.
  if (!x.ok) {
    x.error_text = ref_refusal(reply, "response");
    return Ref::Readable;
  }
  dom::object response;
  if (reply["response"].get_object().get(response) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(response)) return Ref::Unsure;
  x.response_type = fuzz::text_or_empty(response, "type");
  dom::element data_e;
  // Missing data, or missing statuses further down, gives a readable reply with no statuses.
  // Either of them present with the wrong type is unreadable.
  if (response["data"].get(data_e) != SUCCESS) return Ref::Readable;
  dom::object data;
  if (data_e.get_object().get(data) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(data)) return Ref::Unsure;
  dom::element statuses_e;
  if (data["statuses"].get(statuses_e) != SUCCESS) return Ref::Readable;
  dom::array statuses;
  if (statuses_e.get_array().get(statuses) != SUCCESS) return Ref::Unreadable;
  for (const dom::element s : statuses) {
    // Tested before the append, so the 40th status is accepted and a 41st fails the whole reply
    // instead of being dropped.
    if (x.statuses.size() == kMaxReplyStatuses) return Ref::Unreadable;
    x.statuses.emplace_back();
    const Ref r = ref_status(s, x.statuses.back());
    if (r != Ref::Readable) return r;
  }
  return Ref::Readable;
}

Ref ref_frame(dom::element root_e, Expect& x) {
  dom::object root;
  std::string_view channel;
  if (root_e.get_object().get(root) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(root)) return Ref::Unsure;
  if (fuzz::text(root, "channel", channel) != fuzz::Has::Text) return Ref::Unreadable;
  x.outcome = TradeFrameOutcome::Parsed;
  if (channel == "error") {
    x.kind = ReplyKind::Error;
    x.error_text = ref_refusal(root, "data");
    return Ref::Readable;
  }
  if (channel != "post") {
    x.outcome = TradeFrameOutcome::Ignored;
    return Ref::Readable;
  }
  dom::object data;
  dom::element id;
  if (root["data"].get_object().get(data) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(data)) return Ref::Unsure;
  if (data["id"].get(id) != SUCCESS) return Ref::Unreadable;
  // The id is read before the response, so an id of 0 makes the frame Unsure whatever follows it.
  const Ref id_read = ref_uint(id, x.post_id);
  if (id_read != Ref::Readable) return id_read;
  dom::object response;
  std::string_view type;
  if (data["response"].get_object().get(response) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(response)) return Ref::Unsure;
  if (fuzz::text(response, "type", type) != fuzz::Has::Text) return Ref::Unreadable;
  if (type == "error") {
    x.kind = ReplyKind::Error;
    x.error_text = ref_refusal(response, "payload");
    return Ref::Readable;
  }
  dom::element payload_e;
  if (response["payload"].get(payload_e) != SUCCESS) return Ref::Unreadable;
  // Any type besides error and info is read as an action, not refused for its name.
  if (type != "info") return ref_action(payload_e, x);
  x.kind = ReplyKind::Info;
  dom::object payload;
  if (payload_e.get_object().get(payload) != SUCCESS) return Ref::Unreadable;
  if (!unique_keys(payload)) return Ref::Unsure;
  x.info_type = fuzz::text_or_empty(payload, "type");
  // The data may be any JSON value. When it is absent, check_against wants the reply's info_data
  // to be empty.
  x.has_info_data = payload["data"].get(x.info_data) == SUCCESS;
  return Ref::Readable;
}

// Needs no DOM reading, so it also covers texts with escapes or repeated keys. The bound on the
// count holds even for a refused text, since callers index statuses by it; the other rules apply
// only to a reply that was read.
void check_shape(const ActionReply& r, bool read) {
  QUOVIX_FUZZ_CHECK(r.status_count <= kMaxReplyStatuses);
  if (!read) return;
  QUOVIX_FUZZ_CHECK(r.kind == ReplyKind::Action || r.kind == ReplyKind::Info ||
                    r.kind == ReplyKind::Error);
  QUOVIX_FUZZ_CHECK(r.kind == ReplyKind::Action || (r.status_count == 0 && !r.ok));
  // Together with the line above: statuses need ok, and ok needs an action, so a refused action
  // has none.
  QUOVIX_FUZZ_CHECK(r.ok || r.status_count == 0);
  for (uint64_t i = 0; i < r.status_count; ++i) {
    const ReplyStatus& s = r.statuses[i];
    QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(s.kind) <= static_cast<uint8_t>(StatusKind::Other));
    const bool order = s.kind == StatusKind::Resting || s.kind == StatusKind::Filled;
    // Order fields must stay at zero or empty outside Resting and Filled; otherwise values of one
    // status could show up in another.
    QUOVIX_FUZZ_CHECK(order || (s.venue_order_id == 0 && s.cloid.empty() && s.total_size == 0 &&
                                s.average_price == 0));
    QUOVIX_FUZZ_CHECK(!order || s.text.empty());
    QUOVIX_FUZZ_CHECK(s.kind != StatusKind::Success || s.text.empty());
    QUOVIX_FUZZ_CHECK(s.kind != StatusKind::Other || s.text != "success");
  }
}

void check_against(State& st, const ActionReply& r, const Expect& x) {
  QUOVIX_FUZZ_CHECK(r.kind == x.kind && r.post_id == x.post_id && r.ok == x.ok);
  QUOVIX_FUZZ_CHECK(r.error_text == x.error_text && r.response_type == x.response_type);
  QUOVIX_FUZZ_CHECK(r.info_type == x.info_type);
  if (x.has_info_data) {
    dom::element mine;
    // The reply carries this data as raw JSON text. It is parsed again and both sides are
    // minified, so blanks between tokens do not count as a difference.
    QUOVIX_FUZZ_CHECK(st.info_reference.parse(r.info_data.data(), r.info_data.size(), true)
                          .get(mine) == SUCCESS);
    QUOVIX_FUZZ_CHECK(simdjson::minify(mine) == simdjson::minify(x.info_data));
  } else {
    QUOVIX_FUZZ_CHECK(r.info_data.empty());
  }
  // The counts must agree before the loop, which indexes the reply's statuses by the expected
  // count.
  QUOVIX_FUZZ_CHECK(r.status_count == x.statuses.size());
  for (std::size_t i = 0; i < x.statuses.size(); ++i) {
    const ReplyStatus& s = r.statuses[i];
    const ReplyStatus& w = x.statuses[i];
    QUOVIX_FUZZ_CHECK(s.kind == w.kind && s.venue_order_id == w.venue_order_id &&
                      s.cloid == w.cloid && s.text == w.text);
    QUOVIX_FUZZ_CHECK(s.total_size == w.total_size && s.average_price == w.average_price);
  }
}

// The text without its last non-blank byte.
std::string_view cut_short(std::string_view t) {
  // Trailing blanks go first, because a text that lost only a blank would still be complete. For
  // {"a":1} followed by two spaces the result is {"a":1 without its closing brace.
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                        t.back() == '\r')) {
    t.remove_suffix(1);
  }
  if (!t.empty()) t.remove_suffix(1);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State st;
  // A lone selector byte is let through and gives an empty text.
  if (size == 0 || size > kMaxInput) return 0;
  const bool rest_body = (data[0] & 1) != 0;
  const fuzz::Padded text(data + 1, size - 1);
  const std::string_view view = text.view();

  ActionReply reply;
  bool read = false;
  TradeFrameOutcome outcome = TradeFrameOutcome::Unreadable;
  if (rest_body) {
    read = parse_rest_action_reply(view, st.bodies, reply);
    outcome = read ? TradeFrameOutcome::Parsed : TradeFrameOutcome::Unreadable;
    // A REST body has no post id, so a value other than 0 here would be left over or made up.
    QUOVIX_FUZZ_CHECK(!read || (reply.kind == ReplyKind::Action && reply.post_id == 0));
  } else {
    outcome = parse_trade_frame(st.frames, view.size(), text.data(), reply);
    QUOVIX_FUZZ_CHECK(outcome == TradeFrameOutcome::Parsed ||
                      outcome == TradeFrameOutcome::Ignored ||
                      outcome == TradeFrameOutcome::Unreadable);
    read = outcome == TradeFrameOutcome::Parsed;
    QUOVIX_FUZZ_CHECK(outcome != TradeFrameOutcome::Ignored ||
                      (reply.kind == ReplyKind::None && reply.status_count == 0));
  }
  check_shape(reply, read);

  // The DOM reading, while the reader's views still hold.
  dom::element root;
  // The DOM validates the entire text, so one it refuses sets no expectation for the reader. Texts
  // with a backslash are left out as well.
  if (view.find('\\') == std::string_view::npos &&
      st.reference.parse(view.data(), view.size(), true).get(root) == SUCCESS) {
    Expect x;
    const Ref ref = rest_body ? ref_action(root, x) : ref_frame(root, x);
    if (ref == Ref::Unreadable) {
      QUOVIX_FUZZ_CHECK(outcome == TradeFrameOutcome::Unreadable);
    } else if (ref == Ref::Readable) {
      // ref_action does not touch the outcome, which would otherwise still be the default
      // Unreadable.
      if (rest_body) x.outcome = TradeFrameOutcome::Parsed;
      QUOVIX_FUZZ_CHECK(outcome == x.outcome);
      // An Ignored frame also gets here as Readable, but it has no reply to compare.
      if (read) check_against(st, reply, x);
    }
  }

  if (outcome != TradeFrameOutcome::Unreadable) {
    // Comes last because it reuses the reader's parser and buffer, which ends the use of the first
    // reply's views.
    const std::string_view cut = cut_short(view);
    ActionReply again;
    // The frame reader gets the same buffer with a smaller length, so the cut byte still lies just
    // past the end and a reader that ignored its length would find it.
    const bool refused =
        rest_body ? !parse_rest_action_reply(cut, st.bodies, again)
                  : parse_trade_frame(st.frames, cut.size(), text.data(), again) ==
                        TradeFrameOutcome::Unreadable;
    QUOVIX_FUZZ_CHECK(refused);
  }
  return 0;
}
