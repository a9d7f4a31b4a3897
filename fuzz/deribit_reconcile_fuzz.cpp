// The Deribit reconciliation replies read row by row on arbitrary text. The first input
// byte picks the reader (bits 0-1: 0 and 3 account summaries, 1 positions, 2 open orders)
// and the parser's ceiling (bit 2: 1,024 bytes, else 1 MiB); the rest is the reply. Any
// text is read or refused without a crash; the status is one of the three; a reply with
// an error delivers no rows; every view of a row lies inside the text or apart from it and
// reads back; a summary row is always a valid record. Where a simdjson DOM parser takes the
// text (no escapes, no key twice in any object), the status, the send time and the rows
// are compared with a plain reading of the DOM: a text over the ceiling is unreadable with
// no rows; otherwise the rows before the first bad one are delivered, with their names,
// ids, states and figures (within rounding), and the reply is Ok only when none is bad.
//
// Not checked: that every malformed row is refused. The readers look only at the members
// they use, so a bad value in a member they skip passes.

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deribit_private_ref.hpp"
#include "fuzz_support.hpp"
#include "venues/deribit/private_notifications.hpp"
#include "venues/deribit/reconcile_replies.hpp"

using namespace quovix;
using namespace quovix::venues::deribit;
using namespace quovix::fuzz::deribit;

namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// Below libFuzzer's usual input limit, so the ceiling is reached.
constexpr std::size_t kSmallCeiling = 1024;
constexpr std::size_t kLargeCeiling = std::size_t{1} << 20;

struct State {
  od::parser small{kSmallCeiling};
  od::parser large{kLargeCeiling};
  dom::parser reference;
  std::vector<PortfolioRecord> summaries;
  std::vector<PositionRecord> positions;
  std::vector<OpenOrderRecord> orders;
};

// The rows of an array member the DOM way: how many the reader must deliver before the
// first bad one, whether all are good, and whether the reading could tell.
struct RowsRef {
  bool sure = true;
  bool all = true;
  std::size_t good = 0;
};

template <class Good>
RowsRef rows_of(const dom::array& rows, Good&& good) {
  RowsRef r;
  for (const dom::element item : rows) {
    dom::object o;
    const Ref state = item.get_object().get(o) == SUCCESS ? good(o, r.good) : Ref::No;
    if (state == Ref::Unsure) {
      r.sure = false;
      return r;
    }
    if (state == Ref::No) {
      r.all = false;
      return r;
    }
    ++r.good;
  }
  return r;
}

void check_status(ReconcileStatus status, std::size_t rows, bool fits) {
  QUOVIX_FUZZ_CHECK(status == ReconcileStatus::Ok || status == ReconcileStatus::Unreadable ||
                    status == ReconcileStatus::ErrorReply);
  if (status == ReconcileStatus::ErrorReply) QUOVIX_FUZZ_CHECK(rows == 0);
  if (!fits) QUOVIX_FUZZ_CHECK(status == ReconcileStatus::Unreadable && rows == 0);
}

// The common start the DOM way: Ok to go on to the rows, else the status the reader gives
// before any row.
ReconcileStatus open_ref(const dom::object& root) {
  if (root.size() == 0) return ReconcileStatus::Unreadable;
  dom::element error;
  return root["error"].get(error) == SUCCESS ? ReconcileStatus::ErrorReply : ReconcileStatus::Ok;
}

void check_outcome(ReconcileStatus got, std::size_t delivered, ReconcileStatus opened,
                   bool has_rows, const RowsRef& rows) {
  if (opened != ReconcileStatus::Ok) {
    QUOVIX_FUZZ_CHECK(got == opened && delivered == 0);
    return;
  }
  if (!has_rows) {
    QUOVIX_FUZZ_CHECK(got == ReconcileStatus::Unreadable && delivered == 0);
    return;
  }
  if (!rows.sure) {
    QUOVIX_FUZZ_CHECK(delivered >= rows.good);
    return;
  }
  QUOVIX_FUZZ_CHECK(delivered == rows.good);
  QUOVIX_FUZZ_CHECK(got == (rows.all ? ReconcileStatus::Ok : ReconcileStatus::Unreadable));
}

void fuzz_summaries(State& s, od::parser& parser, const fuzz::Padded& text, bool fits) {
  int64_t us_out = -7;
  const ReconcileStatus status = parse_account_summaries(
      parser, text.size(), text.data(), us_out, [&](const PortfolioRecord& row) {
        check_view(text, row.currency);
        QUOVIX_FUZZ_CHECK(row.valid == 1 && !row.currency.empty());
        s.summaries.push_back(row);
      });
  check_status(status, s.summaries.size(), fits);
  if (status == ReconcileStatus::ErrorReply) QUOVIX_FUZZ_CHECK(us_out == 0);

  dom::object root;
  if (!fits || !plain_root(s.reference, text, root)) return;
  const ReconcileStatus opened = open_ref(root);
  if (opened == ReconcileStatus::Ok) {
    const Num sent = int64_at(root, "usOut");
    if (!unsure(sent)) QUOVIX_FUZZ_CHECK(agrees(us_out, sent));
  } else {
    QUOVIX_FUZZ_CHECK(us_out == 0);
  }
  dom::object result;
  dom::array rows;
  const bool has_rows = root["result"].get_object().get(result) == SUCCESS &&
                        result["summaries"].get_array().get(rows) == SUCCESS;
  RowsRef ref;
  if (has_rows && opened == ReconcileStatus::Ok) {
    ref = rows_of(rows, [&](const dom::object& o, std::size_t i) {
      const PortfolioRef p = portfolio_of(o);
      if (p.state == Ref::Yes && i < s.summaries.size()) check_portfolio(p, s.summaries[i]);
      return p.state;
    });
  }
  check_outcome(status, s.summaries.size(), opened, has_rows, ref);
}

void fuzz_positions(State& s, od::parser& parser, const fuzz::Padded& text, bool fits) {
  const ReconcileStatus status =
      parse_positions(parser, text.size(), text.data(), [&](const PositionRecord& row) {
        check_view(text, row.instrument_name);
        s.positions.push_back(row);
      });
  check_status(status, s.positions.size(), fits);

  dom::object root;
  if (!fits || !plain_root(s.reference, text, root)) return;
  const ReconcileStatus opened = open_ref(root);
  dom::array rows;
  const bool has_rows = root["result"].get_array().get(rows) == SUCCESS;
  RowsRef ref;
  if (has_rows && opened == ReconcileStatus::Ok) {
    ref = rows_of(rows, [&](const dom::object& o, std::size_t i) {
      bool has = false;
      const std::string_view name = string_at(o, "instrument_name", has);
      const Num size = fixed8_at(o, "size");
      const Num average = fixed8_at(o, "average_price");
      if (unsure(size) || unsure(average)) return Ref::Unsure;
      if (!has || size.state != Ref::Yes) return Ref::No;
      if (i < s.positions.size()) {
        const PositionRecord& got = s.positions[i];
        QUOVIX_FUZZ_CHECK(got.instrument_name == name);
        QUOVIX_FUZZ_CHECK(agrees(got.size, size) && agrees(got.average_price, average));
      }
      return Ref::Yes;
    });
  }
  check_outcome(status, s.positions.size(), opened, has_rows, ref);
}

void fuzz_open_orders(State& s, od::parser& parser, const fuzz::Padded& text, bool fits) {
  const ReconcileStatus status =
      parse_open_orders(parser, text.size(), text.data(), [&](const OpenOrderRecord& row) {
        for (const std::string_view v :
             {row.instrument_name, row.order_id, row.label, row.direction, row.order_state}) {
          check_view(text, v);
        }
        s.orders.push_back(row);
      });
  check_status(status, s.orders.size(), fits);

  dom::object root;
  if (!fits || !plain_root(s.reference, text, root)) return;
  const ReconcileStatus opened = open_ref(root);
  dom::array rows;
  const bool has_rows = root["result"].get_array().get(rows) == SUCCESS;
  RowsRef ref;
  if (has_rows && opened == ReconcileStatus::Ok) {
    ref = rows_of(rows, [&](const dom::object& o, std::size_t i) {
      bool has_name = false;
      bool has_id = false;
      bool has_direction = false;
      bool has = false;
      const std::string_view name = string_at(o, "instrument_name", has_name);
      const std::string_view id = string_at(o, "order_id", has_id);
      const std::string_view direction = string_at(o, "direction", has_direction);
      const Num price = fixed8_at(o, "price");
      const Num amount = fixed8_at(o, "amount");
      const Num filled = fixed8_at(o, "filled_amount");
      if (unsure(price) || unsure(amount) || unsure(filled)) return Ref::Unsure;
      if (!has_name || !has_id || !has_direction || amount.state != Ref::Yes) return Ref::No;
      if (i < s.orders.size()) {
        const OpenOrderRecord& got = s.orders[i];
        QUOVIX_FUZZ_CHECK(got.instrument_name == name && got.order_id == id &&
                          got.direction == direction);
        QUOVIX_FUZZ_CHECK(got.label == string_at(o, "label", has));
        QUOVIX_FUZZ_CHECK(got.order_state == string_at(o, "order_state", has));
        QUOVIX_FUZZ_CHECK(agrees(got.price, price) && agrees(got.amount, amount) &&
                          agrees(got.filled_amount, filled));
      }
      return Ref::Yes;
    });
  }
  check_outcome(status, s.orders.size(), opened, has_rows, ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State& s = *new State;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const fuzz::Padded text(data + 1, size - 1);
  const bool small = (control & 4) != 0;
  od::parser& parser = small ? s.small : s.large;
  // Over the ceiling the parser refuses the text before any row.
  const bool fits = text.size() <= (small ? kSmallCeiling : kLargeCeiling);
  s.summaries.clear();
  s.positions.clear();
  s.orders.clear();
  switch (control & 3) {
    case 1:
      fuzz_positions(s, parser, text, fits);
      break;
    case 2:
      fuzz_open_orders(s, parser, text, fits);
      break;
    default:
      fuzz_summaries(s, parser, text, fits);
      break;
  }
  return 0;
}
