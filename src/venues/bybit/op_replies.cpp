#include "venues/bybit/op_replies.hpp"

#include "quovix/core/decimal.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "quovix/venues/text/json_shape.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;
using json::Got;
using simdjson::SUCCESS;

Got op_int_field(od::object& o, std::string_view key, int64_t& out) noexcept {
  std::string_view text;
  const Got g = json::text(o, key, text);
  if (g != Got::Yes) return g;
  const DecimalResult r = parse_int(text);
  if (!r) return Got::WrongType;
  out = r.value();
  return Got::Yes;
}

// An optional member: out keeps its value unless the member has the type; false only
// when the document turned out broken.
bool op_text(od::object& o, std::string_view key, std::string_view& out) noexcept {
  std::string_view s;
  const Got g = json::text(o, key, s);
  if (g == Got::Yes) out = s;
  return g != Got::Broken;
}

bool op_object(od::object& o, std::string_view key, od::object& child, bool& broken) noexcept {
  od::value v;
  const Got g = json::find(o, key, v);
  if (g == Got::Broken) broken = true;
  return g == Got::Yes && v.get_object().get(child) == SUCCESS;
}

}  // namespace

int64_t read_int_field(od::object& object, std::string_view key) noexcept {
  int64_t v = -1;
  return op_int_field(object, key, v) == Got::Yes ? v : -1;
}

void read_reply_extras(od::object& root, OpReply& out) noexcept {
  bool broken = false;
  od::object data;
  if (op_object(root, "data", data, broken)) {
    if (!op_text(data, "orderId", out.order_id)) return;
    if (!op_text(data, "orderLinkId", out.order_link_id)) return;
  }
  if (broken) return;
  od::object header;
  if (!op_object(root, "header", header, broken)) return;
  struct Figure {
    std::string_view key;
    int64_t* field;
  };
  int64_t now = -1;
  const Figure figures[] = {{"X-Bapi-Limit", &out.limit},
                            {"X-Bapi-Limit-Status", &out.limit_status},
                            {"X-Bapi-Limit-Reset-Timestamp", &out.limit_reset_ms},
                            {"Timenow", &now}};
  for (const Figure& f : figures) {
    int64_t v = -1;
    const Got g = op_int_field(header, f.key, v);
    if (g == Got::Broken) return;
    *f.field = g == Got::Yes ? v : -1;
  }
  out.time_now_ms = now < 0 ? 0 : now;
}

uint8_t parse_trade_frame(od::parser& parser, const char* text, std::size_t len,
                          OpReply& out) noexcept {
  out = OpReply{};
  // The on-demand parser trusts the structure it skips: a broken frame is refused first.
  if (len == 0 || !well_formed_json(text, len, false)) return kTradeFrameMalformed;
  od::document doc;
  od::object root;
  if (parser.iterate(simdjson::padded_string_view(text, len, len + kTradeFramePadding))
              .get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS) {
    return kTradeFrameMalformed;
  }
  od::value v;
  const Got topic = json::find(root, "topic", v);
  if (topic == Got::Broken) return kTradeFrameMalformed;
  if (topic == Got::Yes) return kTradeFrameNotReply;
  if (!op_text(root, "reqId", out.req_id)) return kTradeFrameMalformed;

  int64_t code = 0;
  const Got rc = json::int64(root, "retCode", code);
  if (rc == Got::Broken) return kTradeFrameMalformed;
  if (rc == Got::Yes) {
    out.ret_code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(code)));
    out.ok = code == 0 ? 1 : 0;
    if (op_text(root, "retMsg", out.ret_msg) && op_text(root, "op", out.op)) {
      read_reply_extras(root, out);
    }
    return kTradeFrameReply;
  }

  bool success = false;
  const Got sc = json::boolean(root, "success", success);
  if (sc == Got::Broken) return kTradeFrameMalformed;
  if (sc == Got::Yes) {
    out.ok = success ? 1 : 0;
    out.no_ret_code = 1;
    out.ret_code = success ? 0 : -1;
    if (op_text(root, "req_id", out.req_id) && op_text(root, "ret_msg", out.ret_msg) &&
        op_text(root, "retMsg", out.ret_msg) && op_text(root, "op", out.op)) {
      read_reply_extras(root, out);
    }
    return kTradeFrameReply;
  }

  std::string_view op;
  const Got g = json::text(root, "op", op);
  if (g == Got::Broken) return kTradeFrameMalformed;
  if (g != Got::Yes) return kTradeFrameNotReply;
  out.op = op;
  out.no_ret_code = 1;
  out.ok = op == "pong" ? 1 : 0;
  return kTradeFrameReply;
}

}  // namespace quovix::venues::bybit
