/*
 * Builds new-order text from a small table of prepared pieces. covered() finds or rebuilds the
 * slot for a command, then write() lays the pieces out as a whole request and write_params() as
 * the inner parameter object alone, both through figures(). The slot pointer points into the
 * shared templates_ table and holds only until a later covered() call refills that slot, so each
 * call uses it up before returning. A return of 0 comes before the first byte is written to out.
 */
#include "venues/gate/order_place_writer.hpp"

#include <cstring>
#include <string_view>

namespace quovix::venues::gate {
namespace {

constexpr int64_t kPlaceContract = 100'000'000;  // one contract, 1e-8

// The order type wins over the time in force: type 1, the market order, gives "ioc" even when
// time_in_force is 2.
std::string_view place_tif(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == 2) return "poc";
  if (cmd.order_type == 1) return "ioc";
  if (cmd.time_in_force == 1) return "ioc";
  return cmd.time_in_force == 2 ? "fok" : "gtc";
}

}  // namespace

// The pieces of write_order_params's new order inside write_api_request's frame.
const OrderPlaceWriter::Template* OrderPlaceWriter::covered(const ContractNames& names,
                                                            const OrderCommandView& cmd) noexcept {
  if (cmd.kind != 0) return nullptr;
  const std::string_view name = names.name(cmd.instrument);
  if (name.empty()) return nullptr;
  const bool decimal = names.decimal(cmd.instrument);
  // The sizes the general way refuses.
  if (cmd.qty < 0 || (!decimal && cmd.qty % kPlaceContract != 0)) return nullptr;
  // Adding 1 keeps instrument 0 from producing key 0, the mark of an unused slot.
  const uint64_t key = (uint64_t{cmd.instrument} + 1) | uint64_t{cmd.side} << 32 |
                       uint64_t{cmd.order_type} << 40 | uint64_t{cmd.time_in_force} << 48 |
                       uint64_t{cmd.reduce_only != 0} << 56;
  static_assert(kTemplates == 16);
  // The top four bits of the product pick one of 16 slots. Two keys that meet in a slot rebuild it
  // in turn, which costs time but does not change the bytes.
  Template& t = templates_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  // The name is compared too: the table may be refilled between two sessions.
  if (t.key == key && t.decimal == decimal && t.name_len == name.size() &&
      std::memcmp(t.name, name.data(), name.size()) == 0) {
    return &t;
  }
  // Tested before the slot is changed, so a refused name leaves the earlier template whole.
  if (!plain_order_text(name)) return nullptr;

  t.key = key;
  t.decimal = decimal;
  t.name_len = static_cast<uint8_t>(name.size());
  std::memcpy(t.name, name.data(), name.size());
  const bool market = cmd.order_type == 1;
  t.priced = !market;

  OrderTextCursor a{t.after_id};
  a.lit(R"(","req_param":{"contract":")");
  a.put(name);
  a.lit(R"(","size":)");
  // Decimal sizes go as strings.
  if (decimal) a.lit("\"");
  // The sign lives in the piece, so figures() writes the bare quantity: a decimal sell of 2.5
  // reads "size":"-2.5", its closing quote coming from after_size.
  if (cmd.side == 1) a.lit("-");
  t.after_id_len = static_cast<uint8_t>(a.p - t.after_id);

  OrderTextCursor s{t.after_size};
  if (decimal) s.lit("\"");
  s.lit(R"(,"price":")");
  // A market order's price is the fixed text 0, so this piece runs on to the order text and
  // figures() skips after_price.
  if (market) {
    s.lit(R"(0","tif":")");
    s.put(place_tif(cmd));
    s.lit(R"(","text":"t-)");
  }
  t.after_size_len = static_cast<uint8_t>(s.p - t.after_size);

  OrderTextCursor p{t.after_price};
  p.lit(R"(","tif":")");
  p.put(place_tif(cmd));
  p.lit(R"(","text":"t-)");
  t.after_price_len = static_cast<uint8_t>(p.p - t.after_price);

  OrderTextCursor e{t.tail};
  e.lit("\"");
  if (cmd.reduce_only != 0) e.lit(R"(,"reduce_only":true)");
  e.lit("}}}");
  t.tail_len = static_cast<uint8_t>(e.p - t.tail);
  return &t;
}

void OrderPlaceWriter::figures(const Template& t, const OrderCommandView& cmd,
                               OrderTextCursor& c) noexcept {
  c.decimal8(cmd.qty);
  c.block(t.after_size, t.after_size_len);
  if (t.priced) {
    c.decimal8(cmd.price);
    c.block(t.after_price, t.after_price_len);
  }
  c.order_id(cmd.client_order_id);
}

std::size_t OrderPlaceWriter::write(const ContractNames& names, const OrderCommandView& cmd,
                                    int64_t time_s, char* out, std::size_t capacity) noexcept {
  // time_s is cast to unsigned below, where a negative value would turn into a huge number.
  if (out == nullptr || time_s < 0 || capacity < kRequestBound) return 0;
  const Template* t = covered(names, cmd);
  if (t == nullptr) return 0;
  OrderTextCursor c{out};
  c.lit(R"({"time":)");
  c.uint(static_cast<uint64_t>(time_s));
  c.lit(R"(,"channel":"futures.order_place","event":"api","payload":{"req_id":"n)");
  c.order_id(cmd.client_order_id);
  c.block(t->after_id, t->after_id_len);
  figures(*t, cmd, c);
  c.block(t->tail, t->tail_len);
  return static_cast<std::size_t>(c.p - out);
}

std::size_t OrderPlaceWriter::write_params(const ContractNames& names, const OrderCommandView& cmd,
                                           char* out, std::size_t capacity) noexcept {
  if (out == nullptr || capacity < kRequestBound) return 0;
  const Template* t = covered(names, cmd);
  if (t == nullptr) return 0;
  // A piece's buffer is 32 bytes longer than the piece: whole blocks read from inside one
  // stay in it.
  static_assert(kParamsAt + (Template::kPieceBytes - kParamsAt + 31) / 32 * 32 <=
                sizeof(Template::after_id));
  OrderTextCursor c{out};
  // Skips the 14 characters ","req_param": to start at the opening brace; the tail below likewise
  // loses two of its three braces.
  c.block(t->after_id + kParamsAt, t->after_id_len - kParamsAt);
  figures(*t, cmd, c);
  c.block(t->tail, t->tail_len - kEnvelopeTail);
  return static_cast<std::size_t>(c.p - out);
}

}  // namespace quovix::venues::gate
