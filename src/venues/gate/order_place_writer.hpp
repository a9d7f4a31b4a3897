#pragma once
// The trade connection's futures.order_place request written in one pass: per instrument,
// side, type, time in force and reduce-only flag (under one contract name and size form)
// the text around the figures is kept, and the time, the request id, the size, the price
// and the order text are written into it. The bytes are always those of
// write_api_request over write_order_params; a command the pieces do not cover (not a new
// order, a size the general way refuses, a name that needs escaping) gets 0 and goes the
// general way. Nothing allocates; one thread writes.

#include <cstddef>
#include <cstdint>

#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_text.hpp"
#include "venues/gate/ws_requests.hpp"

namespace quovix::venues::gate {

class OrderPlaceWriter {
 public:
  // Room the writer needs in out: the longest request it writes and a block copy's overrun.
  static constexpr std::size_t kRequestBound = 384;
  static constexpr std::size_t kTemplates = 16;

  // write_api_request("futures.order_place", <request id "n" + the client order id>,
  // <write_order_params(names, cmd, nullptr)>, time_s, out, capacity) byte for byte; 0
  // when not covered.
  std::size_t write(const ContractNames& names, const OrderCommandView& cmd, int64_t time_s,
                    char* out, std::size_t capacity) noexcept;
  // write_order_params(names, cmd, nullptr, ...) byte for byte from the same pieces: the
  // body of the REST road's POST .../orders; 0 when not covered.
  std::size_t write_params(const ContractNames& names, const OrderCommandView& cmd, char* out,
                           std::size_t capacity) noexcept;

 private:
  struct Template {
    static constexpr std::size_t kPieceBytes = 64;
    uint64_t key = 0;  // instrument, side, type, time in force, reduce-only; 0: unused
    bool decimal = false;
    bool priced = false;
    uint8_t name_len = 0;
    uint8_t after_id_len = 0;
    uint8_t after_size_len = 0;
    uint8_t after_price_len = 0;
    uint8_t tail_len = 0;
    char name[kContractNameMax] = {};
    // ","req_param":{"contract":"<name>","size":  with the quote and sign the size takes
    char after_id[kPieceBytes + 32] = {};
    // ,"price":"  or, unpriced, up to the order text's id
    char after_size[kPieceBytes + 32] = {};
    // ","tif":"gtc","text":"t-
    char after_price[kPieceBytes + 32] = {};
    // "}}}  and its longer form
    char tail[kPieceBytes + 32] = {};
  };

  // The parameters begin after this much of after_id (","req_param":).
  static constexpr std::size_t kParamsAt = 14;
  // Of tail, the payload's and the request's closing braces.
  static constexpr std::size_t kEnvelopeTail = 2;

  const Template* covered(const ContractNames& names, const OrderCommandView& cmd) noexcept;
  // The size, the price and the order text's id with the pieces between them.
  static void figures(const Template& t, const OrderCommandView& cmd, OrderTextCursor& c) noexcept;

  Template templates_[kTemplates];
};

}  // namespace quovix::venues::gate
