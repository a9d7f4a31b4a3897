#pragma once
// The row loop of the venue's REST list replies. Private to the reply readers.

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venues/okx/envelope.hpp"

namespace quovix::venues::okx {

// Each row of a reply's data array, read by read(element, row) (its error text, empty when
// the row read), appended to rows; the envelope's error or the first row's ends the page.
template <class Row, class Read>
std::string read_reply_rows(std::string_view body, std::string_view label, std::vector<Row>& rows,
                            Read&& read) {
  simdjson::dom::parser parser;
  simdjson::dom::array data;
  std::string err = parse_reply_envelope(parser, body, label, data);
  if (!err.empty()) return err;
  for (const simdjson::dom::element e : data) {
    Row row;
    err = read(e, row);
    if (!err.empty()) return err;
    rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace quovix::venues::okx
