#pragma once
// Hyperliquid exchange actions, each written twice side by side: as MessagePack, which is
// hashed into the signature, and as JSON, which is sent as the body's "action". Both forms
// carry the same members in the same order, or the venue recovers another signer from the
// signature and refuses the action. Also the order wire of one order (price and size
// rounded to what the venue accepts and written as decimal text) and the cloid by which
// the venue names our orders.
//
// All of it is plain code over fixed records: no allocation, nothing thrown. A form that
// does not fit its area leaves the action "not encodable" (both lengths 0) rather than
// partly written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "quovix/core/json_writer.hpp"

namespace quovix::venues::hyperliquid {

// The kind byte of an ActionBuffer. ScheduleCancel is only ever a buffer's kind, never an
// action of an order batch.
enum class ActionKind : uint8_t {
  Order = 0,
  Cancel = 1,
  CancelByCloid = 2,
  BatchModify = 3,
  ScheduleCancel = 4,
};

// One action in both forms; written from the start of each area. Layout:
//       0  8192 MessagePack bytes      8192 12288 JSON text
//   20480     8 MessagePack length    20488     8 JSON length
//   20496     1 kind
struct ActionBuffer {
  static constexpr std::size_t kMsgpackCapacity = 8192;
  static constexpr std::size_t kJsonCapacity = 12288;

  uint8_t msgpack[kMsgpackCapacity];
  char json[kJsonCapacity];
  uint64_t msgpack_length;
  uint64_t json_length;
  ActionKind kind;

  std::span<const uint8_t> msgpack_bytes() const noexcept {
    return {msgpack, static_cast<std::size_t>(msgpack_length)};
  }
  std::string_view json_text() const noexcept {
    return {json, static_cast<std::size_t>(json_length)};
  }
};
static_assert(offsetof(ActionBuffer, msgpack) == 0);
static_assert(offsetof(ActionBuffer, json) == 8192);
static_assert(offsetof(ActionBuffer, msgpack_length) == 20480);
static_assert(offsetof(ActionBuffer, json_length) == 20488);
static_assert(offsetof(ActionBuffer, kind) == 20496);

// Bounded MessagePack writer over the subset the actions use (all numbers big-endian). The
// first write that does not fit clears ok() and every later write is dropped, as with
// JsonWriter. Inline: an order is some forty writes of a few bytes each.
class MsgpackWriter {
 public:
  MsgpackWriter(uint8_t* buffer, std::size_t capacity) noexcept
      : buffer_(buffer), capacity_(capacity) {}

  MsgpackWriter& map(uint32_t members) noexcept {
    if (members <= 15) return byte(static_cast<uint8_t>(0x80 | members));
    return members <= 0xffff ? header(0xde, members, 2) : header(0xdf, members, 4);
  }
  MsgpackWriter& array(uint32_t elements) noexcept {
    if (elements <= 15) return byte(static_cast<uint8_t>(0x90 | elements));
    return elements <= 0xffff ? header(0xdc, elements, 2) : header(0xdd, elements, 4);
  }
  // The shortest form: fixint, then 0xcc, 0xcd, 0xce, 0xcf.
  MsgpackWriter& uint_value(uint64_t v) noexcept {
    if (v <= 0x7f) return byte(static_cast<uint8_t>(v));
    if (v <= 0xff) return header(0xcc, v, 1);
    if (v <= 0xffff) return header(0xcd, v, 2);
    return v <= 0xffffffffu ? header(0xce, v, 4) : header(0xcf, v, 8);
  }
  MsgpackWriter& bool_value(bool v) noexcept { return byte(v ? 0xc3 : 0xc2); }
  MsgpackWriter& string(std::size_t length, const char* bytes) noexcept {
    if (length < 32) {
      byte(static_cast<uint8_t>(0xa0 | length));
    } else if (length <= 0xff) {
      header(0xd9, length, 1);
    } else if (length <= 0xffff) {
      header(0xda, length, 2);
    } else if (length <= 0xffffffffu) {
      header(0xdb, length, 4);
    } else {
      fail();
    }
    put(bytes, length);
    return *this;
  }
  MsgpackWriter& string(std::string_view text) noexcept { return string(text.size(), text.data()); }
  // Marks the writer failed, for a value the subset cannot carry.
  void fail() noexcept { ok_ = false; }

  const uint8_t* data() const noexcept { return buffer_; }
  std::size_t size() const noexcept { return length_; }
  bool ok() const noexcept { return ok_; }

 private:
  MsgpackWriter& byte(uint8_t b) noexcept {
    if (ok_ && length_ < capacity_) {
      buffer_[length_++] = b;
    } else {
      ok_ = false;
    }
    return *this;
  }
  // A header byte followed by the low `bytes` bytes of v, big-endian; all or nothing.
  MsgpackWriter& header(uint8_t lead, uint64_t v, std::size_t bytes) noexcept {
    uint8_t out[9];
    out[0] = lead;
    for (std::size_t i = 0; i < bytes; ++i) {
      out[1 + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    }
    put(out, 1 + bytes);
    return *this;
  }
  void put(const void* p, std::size_t n) noexcept {
    if (!ok_) return;
    if (capacity_ - length_ < n) {
      ok_ = false;
      return;
    }
    if (n != 0) std::memcpy(buffer_ + length_, p, n);
    length_ += n;
  }

  uint8_t* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool ok_ = true;
};

// "0x7176000000000000" and the 16 lowercase hex digits of the client order id: 34
// characters. Length 0 means none.
struct CloidText {
  static constexpr std::size_t kLength = 34;
  char text[40];
  uint8_t length;
  std::string_view view() const noexcept { return {text, length}; }
};

// A non-negative 1e-8 value as the venue's decimal text (at most 32 characters).
struct WireDecimal {
  char text[32];
  uint8_t length;
  std::string_view view() const noexcept { return {text, length}; }
};

// One order of an `order` action or of a modify.
struct OrderWire {
  int32_t asset = 0;
  uint8_t is_buy = 0;
  WireDecimal price{};
  WireDecimal size{};
  uint8_t reduce_only = 0;
  std::string_view tif = "Gtc";  // "Gtc", "Ioc" or "Alo"
  CloidText cloid{};
};

// A time in force as the order wire spells it.
enum class OrderTif : uint8_t { Gtc = 0, Ioc = 1, Alo = 2 };
std::string_view tif_text(OrderTif tif) noexcept;

// One new order rounded as the venue accepts it, before any text: what build_order_wire
// writes out, and what the order ring's drain keeps until its flush writes the action in
// one pass (order_action_writer.hpp).
struct OrderFigures {
  int64_t price = 0;  // 1e-8 units, positive
  int64_t size = 0;   // 1e-8 units, positive
  uint64_t client_order_id = 0;
  uint32_t asset = 0;
  uint8_t is_buy = 0;
  uint8_t reduce_only = 0;
  OrderTif tif = OrderTif::Gtc;
};

// An instrument's entry of the venue's asset table.
struct AssetEntry {
  int32_t asset_id = 0;
  int32_t sz_decimals = 0;
  bool known = false;
};

// The elements of the three other action kinds.
struct CancelById {
  int32_t asset;
  uint64_t venue_order_id;
};
struct CancelByCloid {
  int32_t asset;
  CloidText cloid;
};
struct ModifyWire {
  uint64_t venue_order_id;  // 0: the replaced order is named by its cloid
  CloidText cloid;          // of the replaced order
  OrderWire order;          // the new order
};

CloidText format_cloid(uint64_t client_order_id) noexcept;

// An unsigned 64-bit number as a JSON value (JsonWriter's integers are signed).
void json_uint_value(JsonWriter& w, uint64_t v) noexcept;

// The integer digits, then a point and the fractional digits without trailing zeros when
// the fraction is not zero: 150,000,000 gives "1.5", 2,500,000,000 gives "25".
WireDecimal format_wire_decimal(int64_t value) noexcept;

// Decimals a price may carry at the venue: five significant figures and at most
// 6 - szDecimals (clamped to 0..8), applied to the absolute value.
int32_t price_decimals(int64_t price, int32_t sz_decimals) noexcept;

// Fills figures from one command against the instrument's asset entry, or returns false
// (and leaves figures alone) when the asset is unknown or the price, the rounded price or
// the rounded quantity is not positive. A buy's price rounds down to the step
// price_decimals allows and a sell's up, away from the other side of the book; the
// quantity rounds down to szDecimals. side 0 buy, 1 sell; order_type 1 market, 2
// post-only; tif 1 IOC.
bool round_order(const AssetEntry& asset, uint8_t side, uint8_t order_type, uint8_t tif,
                 bool reduce_only, int64_t price, int64_t quantity, uint64_t client_order_id,
                 OrderFigures& figures) noexcept;

// round_order's figures as the order's wire texts; the same refusals (wire left alone).
bool build_order_wire(const AssetEntry& asset, uint8_t side, uint8_t order_type, uint8_t tif,
                      bool reduce_only, int64_t price, int64_t quantity, uint64_t client_order_id,
                      OrderWire& wire) noexcept;

// One order in each form: {"a","b","p","s","r","t":{"limit":{"tif"}},"c"}, "c" only with a
// cloid.
void pack_order(MsgpackWriter& w, const OrderWire& order) noexcept;
void write_order_json(JsonWriter& w, const OrderWire& order) noexcept;

// Each fills the buffer with one action and returns whether both forms fit; a negative
// asset also makes the action not encodable (the venue's ids are unsigned).
bool encode_order_action(ActionBuffer& buffer, std::span<const OrderWire> orders) noexcept;
bool encode_cancel_action(ActionBuffer& buffer, std::span<const CancelById> cancels) noexcept;
bool encode_cancel_by_cloid_action(ActionBuffer& buffer,
                                   std::span<const CancelByCloid> cancels) noexcept;
bool encode_batch_modify_action(ActionBuffer& buffer,
                                std::span<const ModifyWire> modifies) noexcept;

}  // namespace quovix::venues::hyperliquid
