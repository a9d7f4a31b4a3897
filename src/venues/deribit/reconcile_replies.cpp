/*
 * Reads the replies listing account summaries, positions and open orders, and hands each row to a
 * sink as a record. The three parsers share one sequence: rr_open checks the root and looks for an
 * error, the parser finds its array, rr_rows reads and delivers the rows, and rr_close checks what
 * follows. Rows reach the sink before the end of the text has been checked, so a reply that ends
 * as Unreadable may already have delivered some; only a final Ok means the list is complete.
 */
#include "venues/deribit/reconcile_replies.hpp"

#include "private_json.hpp"
#include "venues/deribit/private_notifications.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using pj::pj_soft;
using simdjson::SUCCESS;

inline bool rr_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An object written as {} with nothing but blanks inside; the root's text is checked
// directly because the parser only tells emptiness by starting a walk.
bool rr_empty_object(std::size_t length, const char* text) noexcept {
  // "{ }" is empty, while "{" alone or a text starting with "[" is not and is left for the parser
  // to judge.
  const char* p = text;
  const char* end = text + length;
  while (p < end && rr_blank(*p)) ++p;
  if (p == end || *p != '{') return false;
  ++p;
  while (p < end && rr_blank(*p)) ++p;
  return p < end && *p == '}';
}

// The common start: the root object, refused when empty, and its "error" member.
ReconcileStatus rr_open(od::parser& parser, std::size_t length, const char* text, od::document& doc,
                        od::object& root) noexcept {
  if (text == nullptr) return ReconcileStatus::Unreadable;
  // The caller must keep kMdFramePadding readable bytes behind the text, because simdjson loads
  // whole blocks past its end.
  const simdjson::padded_string_view view(text, length, length + kMdFramePadding);
  if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS ||
      rr_empty_object(length, text)) {
    return ReconcileStatus::Unreadable;
  }
  od::value error;
  const simdjson::error_code e = root.find_field_unordered("error").get(error);
  // The member's mere presence decides, whatever its value, even null. Only a clean "no such
  // field" lets the reply through; another failure means the text could not be read.
  if (e == SUCCESS) return ReconcileStatus::ErrorReply;
  return e == simdjson::NO_SUCH_FIELD ? ReconcileStatus::Ok : ReconcileStatus::Unreadable;
}

// Each element of rows as an object through read(row object, record); the record is
// zeroed per row and handed to the sink when read.
template <class Row, class Read>
ReconcileStatus rr_rows(od::array& rows, Read&& read, const RowSink<Row>& sink) noexcept {
  for (auto item : rows) {
    od::object o;
    if (std::move(item).get_object().get(o) != SUCCESS) return ReconcileStatus::Unreadable;
    Row row{};
    // The first row refused ends the reading; the rows before it have already gone to the sink.
    if (!read(o, row)) return ReconcileStatus::Unreadable;
    sink(row);
  }
  return ReconcileStatus::Ok;
}

// After the rows: the rest of the root must still be JSON and end the text, so that a
// reply cut short, or with more behind it, does not pass for a complete one.
ReconcileStatus rr_close(ReconcileStatus rows, od::document& doc, od::object& root) noexcept {
  // A failed row has left the parser somewhere inside the array, so its status is passed on
  // without a look at the rest.
  if (rows != ReconcileStatus::Ok) return rows;
  const char* rest = nullptr;
  // A raw control character cannot stand in a JSON key, so this ordered search matches nothing and
  // walks all remaining members up to the closing brace. After that no token may be left:
  // {"result":[]} passes, the same text followed by 1 does not.
  if (root.find_field("\x01").error() != simdjson::NO_SUCH_FIELD ||
      doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return ReconcileStatus::Unreadable;
  }
  return ReconcileStatus::Ok;
}

// Name and size are required. The average price may be missing and is then 0.
bool rr_position(od::object& o, PositionRecord& row) noexcept {
  if (pj::pj_string(o, "instrument_name", row.instrument_name) != SUCCESS) return false;
  if (pj::pj_fixed8(o, "size", row.size) != SUCCESS) return false;
  const simdjson::error_code e = pj::pj_fixed8(o, "average_price", row.average_price);
  if (e != SUCCESS) row.average_price = 0;
  return pj_soft(e);
}

}  // namespace

// Instrument, order id, direction and amount are required; label, state, price and filled amount
// may fail softly. Those are reset explicitly on failure, so the result does not depend on the
// caller passing a zeroed record.
bool read_open_order(od::object& order, OpenOrderRecord& out) noexcept {
  if (pj::pj_string(order, "instrument_name", out.instrument_name) != SUCCESS) return false;
  if (pj::pj_string(order, "order_id", out.order_id) != SUCCESS) return false;
  if (pj::pj_string(order, "direction", out.direction) != SUCCESS) return false;
  simdjson::error_code e = pj::pj_string(order, "label", out.label);
  if (e != SUCCESS) out.label = {};
  if (!pj_soft(e)) return false;
  e = pj::pj_string(order, "order_state", out.order_state);
  if (e != SUCCESS) out.order_state = {};
  if (!pj_soft(e)) return false;
  e = pj::pj_fixed8(order, "price", out.price);
  // A price of 0 can therefore also mean that none was readable.
  if (e != SUCCESS) out.price = 0;
  if (!pj_soft(e)) return false;
  if (pj::pj_fixed8(order, "amount", out.amount) != SUCCESS) return false;
  e = pj::pj_fixed8(order, "filled_amount", out.filled_amount);
  if (e != SUCCESS) out.filled_amount = 0;
  return pj_soft(e);
}

ReconcileStatus parse_account_summaries(od::parser& parser, std::size_t length, const char* text,
                                        int64_t& us_out, RowSink<PortfolioRecord> sink) noexcept {
  // Set before any return, so an error reply or an unreadable root leaves 0 and not an old value.
  // Once "usOut" has been read the value stays, even if the rows fail later.
  us_out = 0;
  od::document doc;
  od::object root;
  const ReconcileStatus opened = rr_open(parser, length, text, doc, root);
  if (opened != ReconcileStatus::Ok) return opened;
  int64_t sent = 0;
  // Has to come before the rows: rr_close walks the root to its end, after which no member is
  // looked up. The unordered search finds it on either side of "result".
  const simdjson::error_code e = pj::pj_int64(root, "usOut", sent);
  if (e == SUCCESS) us_out = sent;
  if (!pj_soft(e)) return ReconcileStatus::Unreadable;
  od::object result;
  od::array summaries;
  if (root.find_field_unordered("result").get_object().get(result) != SUCCESS ||
      result.find_field_unordered("summaries").get_array().get(summaries) != SUCCESS) {
    return ReconcileStatus::Unreadable;
  }
  // The rows are read while the arguments are evaluated, so rr_close starts from the position just
  // behind them.
  return rr_close(
      rr_rows<PortfolioRecord>(
          summaries, [](od::object& o, PortfolioRecord& row) { return read_portfolio(o, row); },
          sink),
      doc, root);
}

// Here "result" is itself the array, with no object around it.
ReconcileStatus parse_positions(od::parser& parser, std::size_t length, const char* text,
                                RowSink<PositionRecord> sink) noexcept {
  od::document doc;
  od::object root;
  const ReconcileStatus opened = rr_open(parser, length, text, doc, root);
  if (opened != ReconcileStatus::Ok) return opened;
  od::array rows;
  if (root.find_field_unordered("result").get_array().get(rows) != SUCCESS) {
    return ReconcileStatus::Unreadable;
  }
  return rr_close(rr_rows<PositionRecord>(rows, rr_position, sink), doc, root);
}

ReconcileStatus parse_open_orders(od::parser& parser, std::size_t length, const char* text,
                                  RowSink<OpenOrderRecord> sink) noexcept {
  od::document doc;
  od::object root;
  const ReconcileStatus opened = rr_open(parser, length, text, doc, root);
  if (opened != ReconcileStatus::Ok) return opened;
  od::array rows;
  // An empty array is a valid answer: the status is Ok and the sink is never called. A missing or
  // differently typed "result" is Unreadable, so "no orders" and "not known" stay distinct.
  if (root.find_field_unordered("result").get_array().get(rows) != SUCCESS) {
    return ReconcileStatus::Unreadable;
  }
  return rr_close(
      rr_rows<OpenOrderRecord>(
          rows, [](od::object& o, OpenOrderRecord& row) { return read_open_order(o, row); }, sink),
      doc, root);
}

}  // namespace quovix::venues::deribit
