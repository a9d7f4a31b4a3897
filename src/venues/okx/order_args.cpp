#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/json_writer.hpp"
#include "venues/okx/order_requests.hpp"

namespace quovix::venues::okx {
namespace {

// The object as fixed fragments and figures, all or nothing: every text but the symbol and
// the venue's order id is one this file writes and needs no escape, so only those two go
// through the JSON writer's escaper.
class ArgsText {
 public:
  ArgsText(char* out, std::size_t capacity) noexcept : out_(out), capacity_(capacity) {}

  void put(std::string_view s) noexcept {
    if (!ok_ || capacity_ - len_ < s.size()) {
      ok_ = false;
      return;
    }
    std::memcpy(out_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  void escaped(std::string_view s) noexcept {
    if (!ok_) return;
    JsonWriter w(out_, capacity_, len_);
    w.write_escaped(s);
    ok_ = w.ok();
    len_ = w.size();
  }
  void integer(int64_t v) noexcept {
    char digits[kIntMaxChars];
    put(std::string_view(digits, format_int(v, digits)));
  }
  // OKX takes sizes and prices as strings, to keep them exact.
  void decimal(std::string_view name, int64_t v) noexcept {
    char text[kDecimal8MaxChars];
    put(name);
    put(std::string_view(text, format_decimal8(v, text)));
    put("\"");
  }
  void cl_ord_id(std::string_view name, uint64_t id) noexcept {
    put(name);
    put(format_client_order_id(ClientOrderId{id}).view());
    put("\"");
  }
  std::size_t size() const noexcept { return ok_ ? len_ : 0; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  bool ok_ = true;
};

// A cancel or amend names the order by the venue's id when the engine has it, else by the
// clOrdId it was entered with: after amends that is still the first one, not the newest.
void args_order_name(ArgsText& w, const OrderCommandView& cmd, const OrderShadow* shadow,
                     uint64_t fallback) noexcept {
  if (!cmd.venue_order_id.empty()) {
    w.put(R"(,"ordId":)");
    w.escaped(cmd.venue_order_id);
    return;
  }
  const bool known = shadow != nullptr && shadow->origin_client_order_id != 0;
  w.cl_ord_id(R"(,"clOrdId":")", known ? shadow->origin_client_order_id : fallback);
}

std::string_view args_ord_type(const OrderCommandView& cmd) noexcept {
  if (cmd.order_type == 1) return R"(,"ordType":"market")";
  if (cmd.order_type == 2) return R"(,"ordType":"post_only")";
  return cmd.time_in_force == 1   ? R"(,"ordType":"ioc")"
         : cmd.time_in_force == 2 ? R"(,"ordType":"fok")"
                                  : R"(,"ordType":"limit")";
}

void args_new(ArgsText& w, const OrderArgTables& tables, const OrderCommandView& cmd) noexcept {
  const bool spot = tables.spot[cmd.instrument] != 0;
  const bool market = cmd.order_type == 1;
  w.put(spot                  ? R"(,"tdMode":"cash")"
        : tables.td_mode == 1 ? R"(,"tdMode":"isolated")"
                              : R"(,"tdMode":"cross")");
  w.cl_ord_id(R"(,"clOrdId":")", cmd.client_order_id);
  w.put(cmd.side != 0 ? R"(,"side":"sell")" : R"(,"side":"buy")");
  w.put(args_ord_type(cmd));
  if (!market) w.decimal(R"(,"px":")", cmd.price);
  w.decimal(R"(,"sz":")", cmd.qty);
  if (spot) {
    // A spot market order's size would otherwise count in the quote currency on a buy.
    if (market) w.put(R"(,"tgtCcy":"base_ccy")");
  } else if (cmd.reduce_only != 0) {
    w.put(R"(,"reduceOnly":true)");
  }
}

}  // namespace

std::size_t write_order_args(const OrderArgTables& tables, const OrderCommandView& cmd,
                             const OrderShadow* shadow, bool use_code, char* out,
                             std::size_t capacity) noexcept {
  if (out == nullptr || cmd.instrument >= kOrderArgInstruments || cmd.kind > 2) return 0;
  if (cmd.kind == 2 && shadow == nullptr) return 0;
  ArgsText w(out, capacity < kOrderArgsBytes ? capacity : kOrderArgsBytes);
  if (use_code) {
    const int64_t code = tables.inst_id_code[cmd.instrument];
    if (code < 0) return 0;
    w.put(R"({"instIdCode":)");
    w.integer(code);
  } else {
    const std::string_view symbol =
        tables.symbols != nullptr ? tables.symbols->upper(cmd.instrument) : std::string_view();
    if (symbol.empty()) return 0;
    w.put(R"({"instId":)");
    w.escaped(symbol);
  }
  switch (cmd.kind) {
    case 0:
      args_new(w, tables, cmd);
      break;
    case 1:
      args_order_name(w, cmd, shadow, cmd.client_order_id);
      break;
    default:
      args_order_name(w, cmd, shadow, cmd.orig_client_order_id);
      w.cl_ord_id(R"(,"reqId":")", cmd.client_order_id);
      w.decimal(R"(,"newSz":")", cmd.qty);
      w.decimal(R"(,"newPx":")", cmd.price);
      break;
  }
  w.put("}");
  return w.size();
}

}  // namespace quovix::venues::okx
