#pragma once
// A venue's word (an execution type, an order status, an event name) to the code its
// reader works with, from a table of the words the reader knows. Lengths are compared
// before bytes, so a word meets the bytes of at most the rows as long as it. No
// allocation, no throw: usable on every frame path.

#include <cstddef>
#include <string_view>

namespace quovix::venues {

template <class Code>
struct WordCode {
  std::string_view word;
  Code code;
};

// The code of the row whose word text is, exactly; other when none is.
template <class Code, std::size_t N>
constexpr Code code_of_word(std::string_view text, const WordCode<Code> (&rows)[N],
                            Code other) noexcept {
  for (const WordCode<Code>& r : rows) {
    if (r.word.size() == text.size() && r.word == text) return r.code;
  }
  return other;
}

}  // namespace quovix::venues
