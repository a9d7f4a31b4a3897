#include "quovix/venues/events/word_codes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace quovix::venues {
namespace {

enum class WordKind : uint8_t { Other, Ack, Fill, Canceled };

constexpr WordCode<WordKind> kWordRows[] = {
    {"NEW", WordKind::Ack},
    {"TRADE", WordKind::Fill},
    {"CANCELED", WordKind::Canceled},
    {"CALCULATED", WordKind::Fill},
};

TEST(VenueUserFields, ExactWordsOnly) {
  for (const WordCode<WordKind>& row : kWordRows) {
    EXPECT_EQ(code_of_word(row.word, kWordRows, WordKind::Other), row.code) << row.word;
  }
  // A row's prefix, a row and more, a row's length with other bytes, another case, the
  // other spelling, a trailing NUL: none is a row's word.
  for (std::string_view miss : {std::string_view(""), std::string_view("NE"),
                                std::string_view("NEWS"), std::string_view("NEX"),
                                std::string_view("new"), std::string_view("CANCELLED"),
                                std::string_view("NEW\0", 4)}) {
    EXPECT_EQ(code_of_word(miss, kWordRows, WordKind::Other), WordKind::Other) << miss;
  }
}

TEST(VenueUserFields, FirstRowWinsAndWorksAtCompileTime) {
  constexpr WordCode<int> rows[] = {{"A", 1}, {"A", 2}};
  static_assert(code_of_word(std::string_view("A"), rows, 0) == 1);
  static_assert(code_of_word(std::string_view("B"), rows, 0) == 0);
  EXPECT_EQ(code_of_word(std::string_view("A"), rows, -1), 1);
}

}  // namespace
}  // namespace quovix::venues
