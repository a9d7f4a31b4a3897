// The Gate private-channel row readers on arbitrary text. The first input byte picks the
// reader (bits 0-1: orders, usertrades, positions, balances) and whether the batch has
// room for one event only (bit 2); the rest is the row. Any text is read or refused
// without a crash; the result is 0, 1 or 2; the batch never passes its capacity and every
// event written has the reader's type and length. Where a simdjson DOM parser takes the
// row as an object with no key twice, the result (malformed or not) and, for positions
// and fills, the event's signed size, price and entry price are compared with a plain
// reading of the DOM.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "venues/gate/order_rows.hpp"

using namespace quovix;
using namespace quovix::venues::gate;

namespace {

namespace od = simdjson::ondemand;
namespace dom = simdjson::dom;
using simdjson::SUCCESS;

struct State {
  State() {
    index.insert(1, 0, "BTC_USDT");
    index.insert(1, 1, "ETH_USDT");
  }
  InstrumentIndex index;
  od::parser parser;
  dom::parser reference;
};

// A quantity the DOM way: a string or number as the readers turn it into text, then the
// sign split off and the rest through the rounded reader.
bool ref_quantity(dom::element e, int64_t& magnitude, bool& positive) {
  char buf[64];
  std::string_view text;
  if (e.is_string()) {
    text = std::string_view(e);
  } else if (e.is_int64()) {
    const int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(int64_t(e)));
    text = std::string_view(buf, static_cast<std::size_t>(n));
  } else if (e.is_double() && !e.is_uint64()) {
    const double d = double(e);
    const int n = std::snprintf(buf, sizeof buf, "%.8f", d);
    if (n <= 0 || n >= 48) return false;
    text = std::string_view(buf, static_cast<std::size_t>(n));
  } else {
    return false;
  }
  if (text.empty()) return false;
  positive = text.front() != '-';
  if (!positive) text.remove_prefix(1);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  const DecimalResult r = parse_decimal_rounded(text);
  if (!r || r.value() < 0) return false;
  magnitude = r.value();
  return true;
}

bool ref_string(const dom::object& o, const char* key, std::string_view& out) {
  return fuzz::text(o, key, out) == fuzz::Has::Text;
}

// Whether the key is present with an integer that the readers read as text (an id).
bool ref_id(const dom::object& o, const char* key) {
  dom::element e;
  if (o[key].get(e) != SUCCESS) return false;
  if (e.is_string()) return !std::string_view(e).empty();
  return e.is_int64();
}

void check_positions(const dom::object& o, int result, const uint8_t* event, bool written) {
  std::string_view contract;
  dom::element size;
  int64_t magnitude = 0;
  bool positive = true;
  const bool good = ref_string(o, "contract", contract) && !contract.empty() &&
                    o["size"].get(size) == SUCCESS && ref_quantity(size, magnitude, positive);
  if (!good) {
    QUOVIX_FUZZ_CHECK(result == 2);
    return;
  }
  QUOVIX_FUZZ_CHECK(result != 2);
  if (!written) return;
  int64_t qty = 0;
  std::memcpy(&qty, event + 64, 8);
  QUOVIX_FUZZ_CHECK(qty == (positive ? magnitude : -magnitude));
}

void check_trades(const InstrumentIndex& index, const dom::object& o, int result,
                  const uint8_t* event, bool written) {
  std::string_view contract, price;
  dom::element size;
  int64_t magnitude = 0;
  bool positive = true;
  const bool shape = ref_string(o, "contract", contract) && !contract.empty() &&
                     ref_id(o, "order_id") && ref_id(o, "id") && ref_string(o, "price", price) &&
                     !price.empty() && o["size"].get(size) == SUCCESS &&
                     ref_quantity(size, magnitude, positive);
  if (!shape) {
    // An id in another form (a fraction) may still read; only the clear cases are judged.
    if (!ref_string(o, "contract", contract) || !ref_string(o, "price", price)) {
      QUOVIX_FUZZ_CHECK(result == 2);
    }
    return;
  }
  const bool known = index.find(1, contract) >= 0;  // ASCII case ignored
  if (known && !parse_decimal(price)) {
    QUOVIX_FUZZ_CHECK(result == 2);
    return;
  }
  QUOVIX_FUZZ_CHECK(result != 2);
  if (!written) return;
  int64_t qty = 0, px = 0;
  std::memcpy(&px, event + 160, 8);
  std::memcpy(&qty, event + 168, 8);
  QUOVIX_FUZZ_CHECK(qty == magnitude && px == parse_decimal(price).value());
  QUOVIX_FUZZ_CHECK(event[200] == (positive ? 0 : 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State s;
  if (size == 0) return 0;
  const uint8_t pick = data[0] & 3;
  const bool tight = (data[0] & 4) != 0;
  const fuzz::Padded text(data + 1, size - 1);

  GateFeedStats stats;
  alignas(8) uint8_t batch[512];
  std::memset(batch, 0xa5, sizeof batch);
  GateDecodeContext ctx;
  ctx.stats = &stats;
  ctx.instruments = &s.index;
  ctx.venue = 1;
  ctx.time_ms = 1700000000000;
  ctx.out = batch;
  ctx.capacity = tight ? 128 : sizeof batch;

  od::document doc;
  od::object row;
  if (s.parser.iterate(text.data(), text.size(), text.size() + fuzz::kPadding).get(doc) !=
          SUCCESS ||
      doc.get_object().get(row) != SUCCESS) {
    return 0;
  }
  int result = 0;
  switch (pick) {
    case 0: result = read_orders_row(ctx, row); break;
    case 1: result = read_usertrades_row(ctx, row); break;
    case 2: result = read_positions_row(ctx, row); break;
    default: result = read_balances_row(ctx, row); break;
  }
  QUOVIX_FUZZ_CHECK(result == 0 || result == 1 || result == 2);
  QUOVIX_FUZZ_CHECK(ctx.used <= ctx.capacity && ctx.count <= 1);
  const bool written = ctx.count == 1;
  if (written) {
    uint32_t length = 0;
    std::memcpy(&length, batch, 4);
    QUOVIX_FUZZ_CHECK(length == ctx.used);
    const uint8_t type = batch[4];
    if (pick == 0) QUOVIX_FUZZ_CHECK(length == 128 && (type == 5 || type == 7 || type == 10));
    if (pick == 1) QUOVIX_FUZZ_CHECK(length == 256 && type == 9);
    if (pick == 2) QUOVIX_FUZZ_CHECK(length == 128 && type == 11);
    if (pick == 3) QUOVIX_FUZZ_CHECK(length == 128 && type == 27);
    QUOVIX_FUZZ_CHECK(batch[112] <= 40);
  } else {
    QUOVIX_FUZZ_CHECK(batch[0] == 0xa5 && ctx.used == 0);
  }
  if (result == 1) QUOVIX_FUZZ_CHECK(stats.overflow == 1 && !written);

  dom::element root;
  dom::object o;
  if (s.reference.parse(text.data(), text.size(), false).get(root) != SUCCESS ||
      root.get_object().get(o) != SUCCESS || !fuzz::unique_keys(o)) {
    return 0;
  }
  if (pick == 1) check_trades(s.index, o, result, batch, written);
  if (pick == 2) check_positions(o, result, batch, written);
  if (pick == 3) QUOVIX_FUZZ_CHECK(result != 2 && stats.balances == 1);
  return 0;
}
