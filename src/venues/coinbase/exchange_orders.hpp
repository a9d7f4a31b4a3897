#pragma once
// What the Coinbase Exchange venue writes to send an order or a cancel, and the shadow it
// keeps of each order in flight or live: the client_oid text that carries this system's
// client order id, the JSON body of POST /orders and the target of the DELETE. Pure
// writers into fixed buffers; nothing here allocates, locks or throws.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quovix/venues/orders/shadow_table.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::coinbase {

inline constexpr std::size_t kClientOidChars = 36;
inline constexpr std::string_view kClientOidPrefix = "71760000-0000-4000-8000-";
inline constexpr std::size_t kOrderBodyBytes = 384;
inline constexpr std::size_t kCancelTargetBytes = 160;

// One order in flight or live, keyed by client order id.
struct ExShadow {
  uint64_t key = 0;  // client order id
  uint32_t instrument = 0;
  uint8_t side = 0;  // 0 buy
  int64_t quantity = 0;
  uint64_t mark_seq = 0;  // the OrderMarks sequence of the request that made or last updated it
  uint8_t used = 0;
};
using ExShadowTable = ShadowTable<ExShadow>;

// The prefix and the low 48 bits of client_order_id as 12 lowercase hexadecimal digits.
void write_client_oid(uint64_t client_order_id, std::span<char, kClientOidChars> out) noexcept;

// The symbols an order names and the self-trade prevention code every order carries.
struct ExOrderEncoder {
  const InstrumentIndex* symbols = nullptr;
  uint8_t stp = 0;  // index into kExchangeStpTexts
};

// The fields of a new order as the engine's command gives them.
struct ExNewOrder {
  uint32_t instrument = 0;
  uint64_t client_order_id = 0;
  uint8_t side = 0;           // 0 buy
  uint8_t order_type = 0;     // 0 limit, 1 market, 2 post-only limit
  uint8_t time_in_force = 0;  // 0 GTC, 1 IOC, 2 FOK, else GTC
  int64_t price = 0;          // 1e-8
  int64_t quantity = 0;       // 1e-8
};

// The POST /orders body into out; its length, or 0 when the instrument has no symbol (an id
// of 256 or more, or none in the index) or the body does not fit.
std::size_t write_order_body(const ExOrderEncoder& encoder, const ExNewOrder& order,
                             std::span<char, kOrderBodyBytes> out) noexcept;

// The POST /orders body written in one pass: per instrument, side, type and time in force
// (under one symbol and stp code) the text around the figures is kept, and the client_oid's
// digits, the price and the size are written into it. The bytes are always
// write_order_body's; an order the pieces do not cover (a symbol that needs escaping or is
// longer than kSymbolMax, no symbol, a bad stp code) gets 0 and goes the general way.
// Nothing allocates; one thread writes.
class ExOrderBodyWriter {
 public:
  static constexpr std::size_t kSymbolMax = 32;
  static constexpr std::size_t kTemplates = 16;

  // write_order_body(encoder, order, out) byte for byte, into out (kOrderBodyBytes of room:
  // the longest body and a block copy's overrun); 0 when not covered.
  std::size_t write(const ExOrderEncoder& encoder, const ExNewOrder& order,
                    std::span<char, kOrderBodyBytes> out) noexcept;

 private:
  struct Template {
    static constexpr std::size_t kPieceBytes = 128;
    static constexpr std::size_t kTailBytes = 64;
    uint64_t key = 0;  // instrument, side, type, time in force; 0: unused
    uint8_t stp = 0;
    bool priced = false;
    uint8_t name_len = 0;
    uint8_t after_oid_len = 0;
    uint8_t after_price_len = 0;
    uint8_t tail_len = 0;
    char name[kSymbolMax] = {};
    // ","product_id":"<symbol>","side":..,"type":..,"price":"  (or up to "size":" unpriced)
    char after_oid[kPieceBytes + 32] = {};
    // ","size":"
    char after_price[32 + 32] = {};
    // ","time_in_force":..,"post_only":true,"stp":".."}
    char tail[kTailBytes + 32] = {};
  };

  const Template* covered(const ExOrderEncoder& encoder, const ExNewOrder& order) noexcept;

  Template templates_[kTemplates];
};

// "/orders/client:<client_oid>?product_id=<symbol>" into out; its length, or 0 when the
// instrument has no symbol or the target does not fit.
std::size_t write_cancel_target(const ExOrderEncoder& encoder, uint32_t instrument,
                                uint64_t client_order_id,
                                std::span<char, kCancelTargetBytes> out) noexcept;

}  // namespace quovix::venues::coinbase
