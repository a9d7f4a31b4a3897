/*
 * Turns order commands into Hyperliquid actions, in two stages. First round_order fits price and
 * quantity to the asset's precision and build_order_wire turns the result into text. Then an
 * encode function walks its span once and feeds each element to a MessagePack and a JSON writer in
 * step, so that the two forms cannot drift apart in members or order. Failures inside the loop are
 * not checked there: they stay in the writers, and finish turns them into zero lengths and false.
 * No state outlives a call except what is written to the caller's records.
 */
#include "venues/hyperliquid/actions.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "quovix/core/decimal.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/net/hmac.hpp"
#include "quovix/venues/orders/order_text.hpp"

namespace quovix::venues::hyperliquid {

// ---- texts ----

namespace {

constexpr std::string_view kCloidPrefix = "0x7176000000000000";
static_assert(kCloidPrefix.size() + 16 == CloidText::kLength);

constexpr int64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Keeps a decimals count within 0 to 8, so that 8 minus it is always a valid index into kPow10.
constexpr int64_t clamp_decimals(int64_t v) noexcept { return v < 0 ? 0 : (v > 8 ? 8 : v); }

}  // namespace

CloidText format_cloid(uint64_t client_order_id) noexcept {
  uint8_t bytes[8];
  // Most significant byte first, so the hex reads as the number itself: id 255 ends in 00ff.
  for (std::size_t i = 0; i < 8; ++i)
    bytes[i] = static_cast<uint8_t>(client_order_id >> (56 - 8 * i));
  CloidText c{};
  std::memcpy(c.text, kCloidPrefix.data(), kCloidPrefix.size());
  net::hex_lower(bytes, sizeof bytes, c.text + kCloidPrefix.size());
  c.length = static_cast<uint8_t>(CloidText::kLength);
  return c;
}

void json_uint_value(JsonWriter& w, uint64_t v) noexcept {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  w.raw_value({digits, static_cast<std::size_t>(end - digits)});
}

WireDecimal format_wire_decimal(int64_t value) noexcept {
  static_assert(sizeof(WireDecimal::text) >= kDecimal8MaxChars);
  WireDecimal d{};
  d.length = static_cast<uint8_t>(format_decimal8(value, d.text));
  return d;
}

int32_t price_decimals(int64_t price, int32_t sz_decimals) noexcept {
  // Unsigned, so the most negative price has an absolute value too.
  const uint64_t p = price < 0 ? 0 - static_cast<uint64_t>(price) : static_cast<uint64_t>(price);
  // Widened before the subtraction, so an extreme sz_decimals cannot overflow; 2 gives a limit of
  // 4, and 7 gives -1, clamped to 0.
  const int64_t limit = clamp_decimals(6 - int64_t{sz_decimals});
  int64_t figures = 0;  // decimals that keep five significant figures
  // 100,000 units are 0.001. Below that a price has at most five digits in 1e-8 units, so all
  // eight decimals stay; each tenfold step up costs one decimal.
  if (p < 100'000) {
    figures = 8;
  } else if (p < 1'000'000) {
    figures = 7;
  } else if (p < 10'000'000) {
    figures = 6;
  } else if (p < 100'000'000) {
    figures = 5;
  } else if (p < 1'000'000'000) {
    figures = 4;
  } else if (p < 10'000'000'000) {
    figures = 3;
  } else if (p < 100'000'000'000) {
    figures = 2;
  } else if (p < 1'000'000'000'000) {
    figures = 1;
  }
  // From 10,000 upward figures stays 0, so whole-number prices keep all their digits: 123,456 is
  // not cut to five figures.
  return static_cast<int32_t>(figures < limit ? figures : limit);
}

std::string_view tif_text(OrderTif tif) noexcept {
  switch (tif) {
    case OrderTif::Ioc:
      return "Ioc";
    case OrderTif::Alo:
      return "Alo";
    case OrderTif::Gtc:
      break;
  }
  return "Gtc";
}

bool round_order(const AssetEntry& asset, uint8_t side, uint8_t order_type, uint8_t tif,
                 bool reduce_only, int64_t price, int64_t quantity, uint64_t client_order_id,
                 OrderFigures& figures) noexcept {
  const bool buy = side == static_cast<uint8_t>(Side::Buy);
  if (!asset.known || asset.asset_id < 0 || price <= 0) return false;
  if (!buy && side != static_cast<uint8_t>(Side::Sell)) return false;

  // With sz_decimals 4, a price of 1234.5678 may keep one decimal, so the step is 10,000,000
  // units: a buy becomes 1234.5 and a sell 1234.6.
  const int64_t step = kPow10[8 - price_decimals(price, asset.sz_decimals)];
  int64_t rounded = price - price % step;
  if (!buy && rounded != price) {
    // Up for a sell; at the top of the range there is no step above.
    if (rounded > std::numeric_limits<int64_t>::max() - step) return false;
    // The step comes from the unrounded price, yet stays right when this carries into another
    // digit: 9.99999 becomes 10, which needs fewer figures, not more.
    rounded += step;
  }
  // A buy below one step ends at zero: 0.005 with sz_decimals 4 has a step of 0.01 and is refused,
  // while a sell at that price goes up to 0.01.
  if (rounded <= 0) return false;

  const int64_t lot = kPow10[8 - clamp_decimals(asset.sz_decimals)];
  // With sz_decimals 3 the lot is 100,000 units, so 0.0129 becomes 0.012. The remainder takes the
  // sign of the quantity, so a negative one stays at or below zero and is refused next.
  const int64_t size = quantity - quantity % lot;
  if (size <= 0) return false;

  // The refusals all lie above this line; figures is written completely or not at all.
  figures.price = rounded;
  figures.size = size;
  figures.client_order_id = client_order_id;
  figures.asset = static_cast<uint32_t>(asset.asset_id);
  figures.is_buy = buy ? 1 : 0;
  figures.reduce_only = reduce_only ? 1 : 0;
  // Set every time: figures reused from an IOC order must not keep its Ioc.
  if (order_type == static_cast<uint8_t>(OrderType::LimitPostOnly)) {
    // Tested first, so post-only wins even when the command's tif is IOC.
    figures.tif = OrderTif::Alo;
  } else if (order_type == static_cast<uint8_t>(OrderType::Market) ||
             tif == static_cast<uint8_t>(TimeInForce::IOC)) {
    // A market order travels as an Ioc order at the rounded price, so its command too must bring a
    // positive price.
    figures.tif = OrderTif::Ioc;
  } else {
    figures.tif = OrderTif::Gtc;
  }
  return true;
}

bool build_order_wire(const AssetEntry& asset, uint8_t side, uint8_t order_type, uint8_t tif,
                      bool reduce_only, int64_t price, int64_t quantity, uint64_t client_order_id,
                      OrderWire& wire) noexcept {
  // Rounded into a local, so a refusal leaves the caller's wire untouched.
  OrderFigures f;
  if (!round_order(asset, side, order_type, tif, reduce_only, price, quantity, client_order_id,
                   f)) {
    return false;
  }
  wire.asset = static_cast<int32_t>(f.asset);
  wire.is_buy = f.is_buy;
  wire.price = format_wire_decimal(f.price);
  wire.size = format_wire_decimal(f.size);
  wire.reduce_only = f.reduce_only;
  wire.tif = tif_text(f.tif);
  wire.cloid = format_cloid(f.client_order_id);
  return true;
}

// ---- orders and actions ----

namespace {

// The venue's asset ids are unsigned; a negative one cannot be packed as the JSON says it.
void pack_asset(MsgpackWriter& mp, int32_t asset) noexcept {
  if (asset < 0) {
    // Cast to unsigned, -1 would pack as 2^64 - 1 while the JSON says -1. The failed writer makes
    // finish reject the whole action, not just this element.
    mp.fail();
    return;
  }
  mp.uint_value(static_cast<uint64_t>(asset));
}

// Both writers over the buffer's areas, with the top-level map opened and its "type" and
// list members begun.
struct ActionWriters {
  MsgpackWriter mp;
  JsonWriter js;

  ActionWriters(ActionBuffer& b, uint32_t members, std::string_view type, std::string_view list,
                std::size_t count) noexcept
      : mp(b.msgpack, ActionBuffer::kMsgpackCapacity), js(b.json, ActionBuffer::kJsonCapacity) {
    // Cleared before anything is written, so a reused buffer does not show its previous action if
    // this one fails.
    b.msgpack_length = 0;
    b.json_length = 0;
    // The cast in the next statement would cut a larger count down to its low 32 bits.
    if (count > 0xffffffffu) mp.fail();
    // MessagePack states the member count up front, so members must equal what the caller goes on
    // to write: 3 for an order action with its grouping, 2 for the others.
    mp.map(members).string("type").string(type).string(list).array(static_cast<uint32_t>(count));
    js.begin_object().key("type").string_value(type).key(list).begin_array();
  }

  // Closes the JSON (the caller has written any members after the list) and stores the
  // lengths, or zero lengths when either form overflowed.
  bool finish(ActionBuffer& b, ActionKind kind) noexcept {
    js.end_object();
    // Stored even on failure, so the kind alone does not show that the buffer holds an action.
    b.kind = kind;
    if (!mp.ok() || !js.ok()) return false;
    b.msgpack_length = mp.size();
    b.json_length = js.size();
    return true;
  }
};

}  // namespace

void pack_order(MsgpackWriter& w, const OrderWire& o) noexcept {
  // The map header needs the count before the members: 7 with "c", 6 without. The same length test
  // decides in write_order_json, which keeps both forms alike.
  const bool cloid = o.cloid.length != 0;
  w.map(cloid ? 7 : 6).string("a");
  pack_asset(w, o.asset);
  w.string("b").bool_value(o.is_buy != 0);
  w.string("p").string(o.price.view());
  w.string("s").string(o.size.view());
  w.string("r").bool_value(o.reduce_only != 0);
  w.string("t").map(1).string("limit").map(1).string("tif").string(o.tif);
  if (cloid) w.string("c").string(o.cloid.view());
}

void write_order_json(JsonWriter& w, const OrderWire& o) noexcept {
  // The texts of a wire build_order_wire made need no escape: the object goes in as one
  // piece, the same bytes as member by member.
  const std::string_view price = o.price.view();
  const std::string_view size = o.size.view();
  const std::string_view cloid = o.cloid.view();
  // These bounds keep the text within 194 characters, so it fits the 256 below. A wire that fails
  // a test, such as one with a negative asset, is written member by member instead.
  if (o.asset >= 0 && price.size() <= sizeof o.price.text && size.size() <= sizeof o.size.text &&
      o.tif.size() <= 8 && cloid.size() <= sizeof o.cloid.text && plain_order_text(price) &&
      plain_order_text(size) && plain_order_text(o.tif) && plain_order_text(cloid)) {
    char text[256];
    OrderTextCursor c{text};
    c.lit(R"({"a":)");
    c.uint(static_cast<uint64_t>(o.asset));
    c.put(o.is_buy != 0 ? std::string_view(R"(,"b":true,"p":")")
                        : std::string_view(R"(,"b":false,"p":")"));
    c.put(price);
    c.lit(R"(","s":")");
    c.put(size);
    c.put(o.reduce_only != 0 ? std::string_view(R"(","r":true,"t":{"limit":{"tif":")")
                             : std::string_view(R"(","r":false,"t":{"limit":{"tif":")"));
    c.put(o.tif);
    c.lit(R"("}})");
    if (o.cloid.length != 0) {
      c.lit(R"(,"c":")");
      c.put(cloid);
      c.lit("\"");
    }
    c.lit("}");
    w.raw_value(std::string_view(text, static_cast<std::size_t>(c.p - text)));
    return;
  }
  w.begin_object().key("a").int_value(o.asset).key("b").bool_value(o.is_buy != 0);
  w.key("p").string_value(o.price.view()).key("s").string_value(o.size.view());
  w.key("r").bool_value(o.reduce_only != 0);
  w.key("t").begin_object().key("limit").begin_object().key("tif").string_value(o.tif);
  w.end_object().end_object();
  if (o.cloid.length != 0) w.key("c").string_value(o.cloid.view());
  w.end_object();
}

bool encode_order_action(ActionBuffer& buffer, std::span<const OrderWire> orders) noexcept {
  // An empty span is not refused; it gives an action with an empty list.
  ActionWriters w(buffer, 3, "order", "orders", orders.size());
  for (const OrderWire& o : orders) {
    pack_order(w.mp, o);
    write_order_json(w.js, o);
  }
  w.mp.string("grouping").string("na");
  // The JSON list has to be closed before the next key, whereas the MessagePack array ends by its
  // count.
  w.js.end_array().key("grouping").string_value("na");
  return w.finish(buffer, ActionKind::Order);
}

bool encode_cancel_action(ActionBuffer& buffer, std::span<const CancelById> cancels) noexcept {
  ActionWriters w(buffer, 2, "cancel", "cancels", cancels.size());
  for (const CancelById& c : cancels) {
    w.mp.map(2).string("a");
    pack_asset(w.mp, c.asset);
    w.mp.string("o").uint_value(c.venue_order_id);
    w.js.begin_object().key("a").int_value(c.asset).key("o");
    // Goes through the unsigned writer because an id above 2^63 - 1 does not fit int_value's
    // signed range.
    json_uint_value(w.js, c.venue_order_id);
    w.js.end_object();
  }
  w.js.end_array();
  return w.finish(buffer, ActionKind::Cancel);
}

bool encode_cancel_by_cloid_action(ActionBuffer& buffer,
                                   std::span<const CancelByCloid> cancels) noexcept {
  ActionWriters w(buffer, 2, "cancelByCloid", "cancels", cancels.size());
  for (const CancelByCloid& c : cancels) {
    w.mp.map(2).string("asset");
    pack_asset(w.mp, c.asset);
    w.mp.string("cloid").string(c.cloid.view());
    w.js.begin_object().key("asset").int_value(c.asset);
    w.js.key("cloid").string_value(c.cloid.view()).end_object();
  }
  w.js.end_array();
  return w.finish(buffer, ActionKind::CancelByCloid);
}

bool encode_batch_modify_action(ActionBuffer& buffer,
                                std::span<const ModifyWire> modifies) noexcept {
  ActionWriters w(buffer, 2, "batchModify", "modifies", modifies.size());
  for (const ModifyWire& m : modifies) {
    w.mp.map(2).string("oid");
    w.js.begin_object().key("oid");
    // The same "oid" member holds a number or a cloid string. Both forms are written inside one
    // branch, so they cannot differ in type.
    if (m.venue_order_id != 0) {
      w.mp.uint_value(m.venue_order_id);
      json_uint_value(w.js, m.venue_order_id);
    } else {
      w.mp.string(m.cloid.view());
      w.js.string_value(m.cloid.view());
    }
    w.mp.string("order");
    // The new order carries its own cloid, separate from the m.cloid that names the order being
    // replaced.
    pack_order(w.mp, m.order);
    w.js.key("order");
    write_order_json(w.js, m.order);
    w.js.end_object();
  }
  w.js.end_array();
  return w.finish(buffer, ActionKind::BatchModify);
}

}  // namespace quovix::venues::hyperliquid
