/*
 * Checks a list of parameter descriptors and turns each into a row of name, bounds and accessor
 * functions. The constructor throws std::invalid_argument at the first bad descriptor, so a
 * finished table has unique names and fields that fit the parameter block. Rows, descriptors and
 * param_accessors share one index, which find() returns.
 */
#include "quovix/core/param_table.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace quovix {

ParamTable::ParamTable(std::vector<ParamDescriptor> descriptors, uint64_t param_bytes)
    : descriptors_(std::move(descriptors)), param_bytes_(param_bytes) {
  // Must come first: rows_ and param_accessors are indexed up to the descriptor count.
  if (descriptors_.size() > kMaxParams) {
    throw std::invalid_argument("quovix: at most " + std::to_string(kMaxParams) +
                                " parameters, got " + std::to_string(descriptors_.size()));
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    const ParamDescriptor& d = descriptors_[i];
    if (d.name.empty()) throw std::invalid_argument("quovix: a parameter has no name");
    const std::string p = "quovix: parameter '" + d.name + "'";
    for (std::size_t k = 0; k < i; ++k) {
      if (descriptors_[k].name == d.name) throw std::invalid_argument(p + " is declared twice");
    }
    if (d.kind > static_cast<uint8_t>(ParamKind::Bool)) {
      throw std::invalid_argument(p + ": type must be int, double or bool");
    }
    const uint64_t width = d.kind == static_cast<uint8_t>(ParamKind::Bool) ? 1 : 8;
    // Added in 64 bits so that a large offset is not cut. In a 16-byte block, a double at offset
    // 12 ends at 20 and is refused.
    if (uint64_t{d.offset} + width > param_bytes_) {
      throw std::invalid_argument(p + " lies outside the parameter block");
    }
    if (d.kind == static_cast<uint8_t>(ParamKind::Double)) {
      // A negative raw_offset means the parameter has no such field.
      if (d.raw_offset >= 0 && static_cast<uint64_t>(d.raw_offset) + 8 > param_bytes_) {
        throw std::invalid_argument(p + ": its _raw field lies outside the parameter block");
      }
    } else if (d.raw_offset >= 0) {
      throw std::invalid_argument(p + ": only a double has a _raw field");
    }

    ParamRow& row = rows_[i];
    // Borrowed from descriptors_: changing that vector or its strings would leave the row
    // dangling.
    row.name = d.name.c_str();
    row.kind = d.kind;
    row.default_value = d.default_value;
    row.min = -kInf;
    row.max = kInf;
    if (d.kind == static_cast<uint8_t>(ParamKind::Double)) {
      if (d.has_min_double) row.min = d.min_double;
      if (d.has_max_double) row.max = d.max_double;
    } else if (d.kind == static_cast<uint8_t>(ParamKind::Int)) {
      // The cast can round beyond 2^53; set_from_text() compares against the exact integer bounds
      // instead.
      if (d.has_min_int) row.min = static_cast<double>(d.min_int);
      if (d.has_max_int) row.max = static_cast<double>(d.max_int);
    }
    row.doc = d.doc.c_str();
    const ParamAccessorRow& a = param_accessors[i];
    row.set = a.set;
    row.format = a.format;
    row.get = a.get;
    row.store = a.store;
    ++row_count_;
  }
}

int32_t ParamTable::find(std::string_view name) const noexcept {
  for (uint32_t i = 0; i < row_count_; ++i) {
    if (descriptors_[i].name == name) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace quovix
