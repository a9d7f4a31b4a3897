#include "venues/okx/instruments.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <simdjson.h>

#include "quovix/core/json_fields.hpp"
#include "reply_rows.hpp"
#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A JSON integer that fits 64 signed bits; a quoted code, a fraction or an unsigned
// value above INT64_MAX is no code, so the instrument's orders go over REST.
int64_t okx_inst_id_code(const dom::element& row) noexcept {
  int64_t code = 0;
  if (row["instIdCode"].get_int64().get(code) != SUCCESS) return -1;
  return code;
}

}  // namespace

std::string parse_instruments(std::string_view body, std::vector<InstrumentRow>& rows) {
  return read_reply_rows(body, "instruments", rows,
                         [&](const dom::element& e, InstrumentRow& row) -> std::string {
                           row.inst_id = json_string_field(e, "instId");
                           if (row.inst_id.empty()) return "instruments: entry without instId";
                           row.inst_id_code = okx_inst_id_code(e);
                           row.inst_type = json_string_field(e, "instType");
                           row.ct_type = json_string_field(e, "ctType");
                           row.ct_val_ccy = json_string_field(e, "ctValCcy");
                           row.settle_ccy = json_string_field(e, "settleCcy");
                           row.base_ccy = json_string_field(e, "baseCcy");
                           row.quote_ccy = json_string_field(e, "quoteCcy");
                           row.state = json_string_field(e, "state");
                           if (!json_price_field(e, "tickSz", row.tick_sz)) {
                             return "instruments: bad tickSz for " + row.inst_id;
                           }
                           if (!json_qty_field(e, "lotSz", row.lot_sz))
                             return "instruments: bad lotSz for " + row.inst_id;
                           // Spot rows carry no contract value; the start-up never reads it for
                           // them.
                           if (row.inst_type != "SPOT" && !json_qty_field(e, "ctVal", row.ct_val)) {
                             return "instruments: bad ctVal for " + row.inst_id;
                           }
                           // The readers leave the defaults in place when a member is absent or
                           // unreadable.
                           (void)json_qty_field(e, "ctMult", row.ct_mult);
                           (void)json_qty_field(e, "minSz", row.min_sz);
                           (void)json_qty_field(e, "maxLmtSz", row.max_lmt_sz);
                           return {};
                         });
}

}  // namespace quovix::venues::okx
