// The USD-M replay and balance readers on arbitrary text: income pages, the account's
// figures and the trade pages (the reader Spot shares) are read whole or refused whole,
// never a crash, and what they keep agrees with a plain walk of the parsed document:
// as many rows as the array holds (for a trade page the strict parser takes), the income rows in (time, tranId) order with the ids
// the document names, every trade row keyed by its id.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/trade_replay.hpp"
#include "venues/binance_usdm/replay_readers.hpp"

using namespace quovix;
using namespace quovix::venues;
using namespace quovix::venues::binance_usdm;

namespace {

bool plain_array(const fuzz::Padded& text, simdjson::dom::parser& parser,
                 simdjson::dom::array& out) {
  simdjson::dom::element root;
  return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS &&
         root.get_array().get(out) == simdjson::SUCCESS;
}

// The plain reading of one income element's tranId; false when it names none.
bool plain_tran_id(const simdjson::dom::element& e, int64_t& out) {
  simdjson::dom::element t;
  if (e["tranId"].get(t) != simdjson::SUCCESS) return false;
  std::string_view s;
  if (t.get_string().get(s) == simdjson::SUCCESS) {
    const DecimalResult v = parse_int(s);
    if (!v) return false;
    out = v.value();
    return true;
  }
  return t.get_int64().get(out) == simdjson::SUCCESS;
}

void check_income(const fuzz::Padded& text) {
  std::vector<IncomeRecord> rows;
  const std::string err = parse_income(text.data(), text.size(), rows);
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  const bool plain = plain_array(text, parser, list);
  if (!err.empty()) {
    QUOVIX_FUZZ_CHECK(rows.empty());
    QUOVIX_FUZZ_CHECK(err.rfind("income: ", 0) == 0);
    if (!plain) QUOVIX_FUZZ_CHECK(err == "income: expected an array" || err == "income: an unreadable number");
    return;
  }
  QUOVIX_FUZZ_CHECK(plain && rows.size() == list.size());
  std::vector<int64_t> want;
  for (const simdjson::dom::element e : list) {
    int64_t id = 0;
    QUOVIX_FUZZ_CHECK(plain_tran_id(e, id));
    want.push_back(id);
  }
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const IncomeRecord& a = rows[k - 1];
    const IncomeRecord& b = rows[k];
    QUOVIX_FUZZ_CHECK(a.time < b.time || (a.time == b.time && a.tran_id <= b.tran_id));
  }
  // The same ids, as a multiset.
  std::vector<int64_t> got;
  for (const IncomeRecord& r : rows) got.push_back(r.tran_id);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  QUOVIX_FUZZ_CHECK(got == want);
  for (const IncomeRecord& r : rows) QUOVIX_FUZZ_CHECK(funding_key(r.tran_id).rfind("funding:", 0) == 0);
}

void check_account(const fuzz::Padded& text) {
  AccountTotals totals;
  std::vector<AccountAssetRow> rows;
  const std::string err = parse_account(text.data(), text.size(), totals, rows);
  if (!err.empty()) {
    QUOVIX_FUZZ_CHECK(rows.empty());
    QUOVIX_FUZZ_CHECK(err == "account: invalid JSON" || err == "account: unreadable account totals" ||
                      err == "account: missing assets[]" ||
                      err.rfind("account: unreadable assets[] entry ", 0) == 0);
    return;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  QUOVIX_FUZZ_CHECK(parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS);
  simdjson::dom::array assets;
  QUOVIX_FUZZ_CHECK(root["assets"].get_array().get(assets) == simdjson::SUCCESS);
  QUOVIX_FUZZ_CHECK(rows.size() == assets.size());
  for (const AccountAssetRow& r : rows) QUOVIX_FUZZ_CHECK(!r.asset.empty());
}

void check_trades(const fuzz::Padded& text, bool futures_keys) {
  simdjson::ondemand::parser od;
  binance::MyTradePage page;
  std::vector<binance::UnreadableRow> unreadable;
  const uint8_t rc =
      binance::read_trade_page(od, text.size(), text.data(), futures_keys, page, unreadable);
  if (rc != binance::kListReplyOk) {
    QUOVIX_FUZZ_CHECK(rc == binance::kListReplyUnreadable);
    QUOVIX_FUZZ_CHECK(page.rows.empty() && unreadable.empty());
    return;
  }
  std::size_t bad = 0;
  for (const binance::MyTradePageRow& r : page.rows) {
    QUOVIX_FUZZ_CHECK(r.key == binance::trade_id_text(r.id) && r.row.id == r.id);
    if (!binance::trade_row_readable(r.row)) ++bad;
  }
  QUOVIX_FUZZ_CHECK(bad == unreadable.size());
  // The reader checks the body's structure only, not the scalars of members it does not
  // read; where the strict parser takes the body too, the rows are its elements.
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (!plain_array(text, parser, list)) return;
  QUOVIX_FUZZ_CHECK(page.rows.size() == list.size());
  std::size_t k = 0;
  for (const simdjson::dom::element e : list) {
    const binance::MyTradePageRow& r = page.rows[k++];
    // With "id" twice the readers may take either one.
    simdjson::dom::object o;
    QUOVIX_FUZZ_CHECK(e.get_object().get(o) == simdjson::SUCCESS);
    std::size_t ids = 0;
    for (const auto field : o) ids += field.key == "id" ? 1 : 0;
    if (ids != 1) continue;
    int64_t id = 0;
    QUOVIX_FUZZ_CHECK(e["id"].get_int64().get(id) == simdjson::SUCCESS && id == r.id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const fuzz::Padded text(data + 1, size - 1);
  switch (which % 4) {
    case 0:
      check_income(text);
      break;
    case 1:
      check_account(text);
      break;
    case 2:
      check_trades(text, true);
      break;
    default:
      check_trades(text, false);
      break;
  }
  return 0;
}
