#pragma once
// A structural check of a whole JSON text before the on-demand parser reads it: that
// parser reads lazily and would not notice a missing close, value or comma until a
// look-up ran into it, and never one behind the last member it reads.

#include <cstddef>

namespace quovix::venues {

// One object (or, with array_root, one array) with only whitespace around it: brackets
// balance and match up to a depth of 1024, every member has a key, a colon and a value,
// commas separate. Scalars are only delimited.
bool well_formed_json(const char* p, std::size_t n, bool array_root) noexcept;

}  // namespace quovix::venues
