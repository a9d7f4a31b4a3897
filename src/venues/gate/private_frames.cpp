#include "venues/gate/private_frames.hpp"

#include <algorithm>
#include <limits>

#include "quovix/core/decimal.hpp"
#include "venues/gate/envelope.hpp"

namespace quovix::venues::gate {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// A key no member has: an ordered look-up for it walks the rest of an object.
constexpr std::string_view kPfNoKey = "\x01";
constexpr std::size_t kPfInitialParserBytes = std::size_t{1} << 16;

// An integer member as read: its value, another value (a fraction, a text where none is
// taken, null, ...), or a fault that makes the frame malformed (an integer past 64 bits, a
// number that does not read, broken JSON).
enum class PfInt : uint8_t { Value, Other, Broken };

// The number's own text decides: an integer is read exactly, never through a double.
PfInt pf_number(od::value& v, int64_t& out) noexcept {
  std::string_view t = v.raw_json_token();
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
    t.remove_suffix(1);
  }
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (digits.size() > 1 && digits.front() == '0') return PfInt::Broken;
    const DecimalResult r = parse_int(t);
    if (!r) return PfInt::Broken;
    out = r.value();
    return PfInt::Value;
  }
  double d = 0;
  return v.get_double().get(d) == SUCCESS ? PfInt::Other : PfInt::Broken;
}

// An integer, or with texts an integer text (parse_int) as well.
PfInt pf_int(od::value v, bool texts, int64_t& out) noexcept {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return PfInt::Broken;
  if (type == od::json_type::number) return pf_number(v, out);
  if (!texts || type != od::json_type::string) return PfInt::Other;
  std::string_view s;
  if (v.get_string().get(s) != SUCCESS) return PfInt::Broken;
  const DecimalResult r = parse_int(s);
  if (!r) return PfInt::Other;
  out = r.value();
  return PfInt::Value;
}

// The rest of the document after what was read must be JSON closing the root object,
// with nothing behind it.
bool pf_whole(od::document& doc, od::object& root) noexcept {
  const char* rest = nullptr;
  return root.find_field(kPfNoKey).error() == simdjson::NO_SUCH_FIELD &&
         doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

bool pf_is_object(od::value v) noexcept {
  od::json_type type;
  return v.type().get(type) == SUCCESS && type == od::json_type::object;
}

// The header member of a trade reply. The rate fields wait in the header record until
// the reply is known to have a request id.
struct PfHeader {
  int64_t status = 0;
  int64_t response_time_ms = 0;
  int64_t rate_limit = 0;
  int64_t rate_remaining = 0;
  int64_t rate_reset = 0;
  bool has_limit = false;
  bool has_remaining = false;
  bool has_reset = false;
  bool broken_number = false;
  std::string_view channel;
};

// One header integer: -1 for another value; a fault is remembered, the walk goes on.
void pf_header_int(od::value v, int64_t& field, bool* has, PfHeader& h) noexcept {
  int64_t value = -1;
  const PfInt got = pf_int(v, true, value);
  if (got == PfInt::Broken) h.broken_number = true;
  field = got == PfInt::Value ? value : -1;
  if (has != nullptr) *has = true;
}

// False when the header's structure broke off.
bool pf_read_header(od::object& header, PfHeader& h) noexcept {
  for (auto member : header) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("status")) {
      pf_header_int(f.value(), h.status, nullptr, h);
      if (h.status < std::numeric_limits<int32_t>::min() ||
          h.status > std::numeric_limits<int32_t>::max()) {
        h.status = -1;
      }
    } else if (key.unsafe_is_equal("channel")) {
      std::string_view s;
      if (f.value().get_string().get(s) == SUCCESS) h.channel = s;
    } else if (key.unsafe_is_equal("response_time")) {
      pf_header_int(f.value(), h.response_time_ms, nullptr, h);
    } else if (key.unsafe_is_equal("x_gate_ratelimit_limit")) {
      pf_header_int(f.value(), h.rate_limit, &h.has_limit, h);
    } else if (key.unsafe_is_equal("x_gate_ratelimit_requests_remain")) {
      pf_header_int(f.value(), h.rate_remaining, &h.has_remaining, h);
    } else if (key.unsafe_is_equal("x_gat_ratelimit_reset_timestamp") ||
               key.unsafe_is_equal("x_gate_ratelimit_reset_timestamp")) {
      // The venue has sent both spellings; whichever comes later stands.
      pf_header_int(f.value(), h.rate_reset, &h.has_reset, h);
    }
  }
  return true;
}

// What one "data" object said.
struct PfData {
  bool errs = false;
  bool has_label = false;
};

// "errs" and, for a reply that is not an ack, "result". kTradeReplyDecoded, or the
// result the reply ends with.
int pf_read_data(od::object& data, GateTradeChannelReply& reply, PfData& d) noexcept {
  for (auto member : data) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return kTradeReplyDropped;
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("errs")) {
      od::value errs = f.value();
      bool null = false;
      if (errs.is_null().get(null) == SUCCESS && null) continue;
      d.errs = true;
      od::object object;
      if (errs.get_object().get(object) != SUCCESS) continue;
      for (auto e : object) {
        od::field ef;
        if (std::move(e).get(ef) != SUCCESS) return kTradeReplyDropped;
        std::string_view s;
        if (ef.key().unsafe_is_equal("label")) {
          if (ef.value().get_string().get(s) == SUCCESS) {
            reply.label = s;
            d.has_label = true;
          }
        } else if (ef.key().unsafe_is_equal("message")) {
          if (ef.value().get_string().get(s) == SUCCESS) reply.message = s;
        }
      }
    } else if (key.unsafe_is_equal("result") && !reply.ack) {
      od::object result;
      if (f.value().get_object().get(result) != SUCCESS) continue;
      if (!read_order(result, reply, reply.id_text)) return kTradeReplyMalformed;
      // The order reader has walked it; the account id of a login reply is looked up on
      // a second walk, which unescapes nothing the first one did.
      bool empty = false;
      if (result.reset().get(empty) != SUCCESS) return kTradeReplyDropped;
      for (auto r : result) {
        od::field rf;
        if (std::move(r).get(rf) != SUCCESS) return kTradeReplyDropped;
        std::string_view s;
        if (rf.key().unsafe_is_equal("uid") && rf.value().get_string().get(s) == SUCCESS) {
          reply.uid = s;
        }
      }
    }
  }
  return kTradeReplyDecoded;
}

GateDecodeResult pf_malformed(GateFeedStats& stats, GateDecodeResult r) noexcept {
  ++stats.malformed;
  r.status = kDecodeMalformed;
  r.private_kind = 0;
  r.bytes = 0;
  r.count = 0;
  r.reconcile_wanted = true;
  return r;
}

using PfRowReader = int (*)(GateDecodeContext&, od::object&) noexcept;

// Every element of "result" through the channel's row reader, until one is malformed or
// finds no room: what was written before it is kept, and a reconcile asked for.
GateDecodeResult pf_rows(GateDecodeContext& ctx, od::object& frame, PfRowReader reader,
                         uint8_t kind, GateDecodeResult r) noexcept {
  od::array rows;
  if (frame.find_field_unordered("result").get_array().get(rows) != SUCCESS) {
    return pf_malformed(*ctx.stats, r);
  }
  int outcome = kRowConsumed;
  for (auto element : rows) {
    od::object row;
    if (std::move(element).get_object().get(row) != SUCCESS) {
      outcome = kRowMalformed;
      break;
    }
    outcome = reader(ctx, row);
    if (outcome != kRowConsumed) break;
  }
  r.balances_changed = ctx.balances_changed;
  if (outcome == kRowMalformed) {
    ++ctx.stats->malformed;
    r.reconcile_wanted = true;
  } else if (outcome == kRowBatchFull) {
    r.reconcile_wanted = true;  // the reader counted the overflow
  }
  if (ctx.count != 0) {
    r.status = kDecodeEvents;
    r.private_kind = kind;
    r.bytes = static_cast<uint32_t>(ctx.used);
    r.count = ctx.count;
    return r;
  }
  r.status = outcome == kRowMalformed  ? kDecodeMalformed
             : outcome == kRowBatchFull ? kDecodeOverflow
                                        : kDecodeNothing;
  return r;
}

}  // namespace

int parse_trade_reply(od::parser& parser, std::size_t length, const char* text,
                      GateTradeChannelReply& reply) noexcept {
  reply.status = 0;
  reply.ok = false;
  reply.label = {};
  reply.message = {};
  reply.order_id = {};
  reply.text = {};
  reply.order_status = {};
  reply.finish_as = {};
  reply.size = 0;
  reply.left = 0;
  reply.price = 0;
  reply.create_time_ms = 0;
  reply.response_time_ms = 0;
  reply.request_id = {};
  reply.channel = {};
  reply.uid = {};
  reply.ack = false;

  if (text == nullptr || length > kPrivateFrameMaxBytes || length > parser.max_capacity()) {
    return kTradeReplyMalformed;
  }
  od::document doc;
  od::object root;
  const simdjson::padded_string_view view(text, length, length + kFramePadding);
  if (parser.iterate(view).get(doc) != SUCCESS) return kTradeReplyMalformed;
  const simdjson::error_code opened = doc.get_object().get(root);
  // The parser sees at once when the root object is not closed: the frame broke off.
  if (opened == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return kTradeReplyDropped;
  if (opened != SUCCESS) return kTradeReplyMalformed;

  // First walk: everything but "data", which needs the final "ack" to be read.
  bool has_id = false;
  bool has_data = false;
  PfHeader h;
  for (auto member : root) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return kTradeReplyDropped;
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("request_id")) {
      std::string_view s;
      has_id = f.value().get_string().get(s) == SUCCESS;
      reply.request_id = has_id ? s : std::string_view{};
    } else if (key.unsafe_is_equal("ack")) {
      bool ack = false;
      if (f.value().get_bool().get(ack) == SUCCESS) reply.ack = ack;
    } else if (key.unsafe_is_equal("header")) {
      od::object header;
      if (f.value().get_object().get(header) == SUCCESS && !pf_read_header(header, h)) {
        return kTradeReplyDropped;
      }
    } else if (key.unsafe_is_equal("data")) {
      has_data = has_data || pf_is_object(f.value());
    }
  }
  if (!pf_whole(doc, root) || !has_id) return kTradeReplyDropped;
  if (h.broken_number) return kTradeReplyMalformed;
  reply.status = static_cast<int32_t>(h.status);
  reply.channel = h.channel;
  reply.response_time_ms = h.response_time_ms;
  if (h.has_limit) reply.rate_limit = h.rate_limit;
  if (h.has_remaining) reply.rate_remaining = h.rate_remaining;
  if (h.has_reset) reply.rate_reset_ms = h.rate_reset;

  PfData d;
  if (has_data) {
    bool empty = false;
    if (root.reset().get(empty) != SUCCESS) return kTradeReplyDropped;
    for (auto member : root) {
      od::field f;
      if (std::move(member).get(f) != SUCCESS) return kTradeReplyDropped;
      if (!f.key().unsafe_is_equal("data")) continue;
      od::object data;
      if (f.value().get_object().get(data) != SUCCESS) continue;
      const int got = pf_read_data(data, reply, d);
      if (got != kTradeReplyDecoded) return got;
    }
  }
  if (d.errs && !d.has_label) reply.label = "UNKNOWN";
  reply.ok = has_data ? !d.errs && (reply.status == 0 || (reply.status >= 200 && reply.status <= 299))
                      : reply.ack;
  return kTradeReplyDecoded;
}

PrivateFrameDecoder::PrivateFrameDecoder(const InstrumentIndex* index, const InstrumentTable* table,
                                         uint8_t venue_index, std::size_t max_bytes)
    : parser(max_bytes), instruments(index), instrument_table(table), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved =
      parser.allocate(std::min(max_bytes, kPfInitialParserBytes));
  (void)reserved;
}

GateDecodeResult parse_private_frame(PrivateFrameDecoder& decoder, std::size_t length,
                                     const char* text, int64_t recv_wall_ns, int64_t recv_tsc,
                                     uint8_t* out, std::size_t capacity) noexcept {
  GateFeedStats& stats = decoder.stats;
  ++stats.frames;
  GateDecodeResult r;
  if (text == nullptr || length > kPrivateFrameMaxBytes || length > decoder.parser.max_capacity()) {
    return pf_malformed(stats, r);
  }
  od::document doc;
  od::object frame;
  const simdjson::padded_string_view view(text, length, length + kFramePadding);
  if (decoder.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(frame) != SUCCESS) {
    return pf_malformed(stats, r);
  }
  const GateFeedStats before = stats;
  GateDecodeContext ctx;
  ctx.stats = &stats;
  ctx.instruments = decoder.instruments;
  ctx.instrument_table = decoder.instrument_table;
  ctx.venue = decoder.venue;
  ctx.recv_wall_ns = recv_wall_ns;
  ctx.recv_tsc = recv_tsc;
  ctx.out = out;
  ctx.capacity = capacity;

  // The envelope in one pass whatever the order of its members; "result" is skipped on
  // the way and looked up again.
  bool api_reply = false;
  std::string_view channel;
  std::string_view event;
  for (auto member : frame) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return pf_malformed(stats, r);
    const od::raw_json_string key = f.key();
    simdjson::error_code e = SUCCESS;
    if (key.unsafe_is_equal("time_ms")) {
      int64_t ms = 0;
      const PfInt got = pf_int(f.value(), false, ms);
      if (got == PfInt::Broken) return pf_malformed(stats, r);
      ctx.time_ms = got == PfInt::Value ? ms : 0;
    } else if (key.unsafe_is_equal("request_id")) {
      api_reply = true;
    } else if (key.unsafe_is_equal("channel")) {
      e = f.value().get_string().get(channel);
    } else if (key.unsafe_is_equal("event")) {
      e = f.value().get_string().get(event);
    }
    if (e != SUCCESS && e != simdjson::INCORRECT_TYPE) return pf_malformed(stats, r);
  }
  r.channel = channel;

  if (api_reply) {
    ++stats.control;
    r.status = kDecodeNothing;
    r.envelope = EnvelopeKind::ApiReply;
  } else if (event != "update" && event != "all") {
    r = classify_envelope(stats, frame, channel, event, r);
  } else if (channel == "futures.orders") {
    r = pf_rows(ctx, frame, read_orders_row, kPrivateOrdersOrBalances, r);
  } else if (channel == "futures.usertrades") {
    r = pf_rows(ctx, frame, read_usertrades_row, kPrivateUserTrades, r);
  } else if (channel == "futures.positions") {
    r = pf_rows(ctx, frame, read_positions_row, kPrivatePositions, r);
  } else if (channel == "futures.balances") {
    r = pf_rows(ctx, frame, read_balances_row, kPrivateOrdersOrBalances, r);
  } else {
    ++stats.ignored;
    r.status = kDecodeNothing;
  }

  // On-Demand reads only what it is asked for: a frame cut short could otherwise pass for
  // the one it began, with rows missing.
  if (!pf_whole(doc, frame)) {
    stats = before;
    return pf_malformed(stats, GateDecodeResult{});
  }
  return r;
}

}  // namespace quovix::venues::gate
