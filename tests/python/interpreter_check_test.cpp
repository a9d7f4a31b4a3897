/*
 * Checks which interpreter version texts are accepted for a module built for one series, and what
 * the refusal says. The cases describe a prefix match whose next character must not be a digit:
 * "3.14.7+" passes for "3.14", while "3.140.1" and "3.141" do not.
 */
#include "interpreter_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quovix::py_live {
namespace {

TEST(InterpreterCheck, AcceptsOnlyTheSeriesItWasBuiltFor) {
  struct Case {
    const char* version;
    bool accepted;
  };
  // The shorter "3.1" and the empty text are refused too, since the whole series has to be
  // present.
  const Case cases[] = {
      {"3.14.0", true},
      {"3.14.7+", true},
      {"3.14.7 (main, Aug 25 2026, 10:00:00) [GCC 14.2.1]", true},
      {"3.14", true},
      {"3.14a1", true},  // a letter is no further digit of the minor version
      {"3.13.5", false},
      {"3.140.1", false},
      {"3.141", false},
      {"3.15.0", false},
      {"3.1", false},
      {"2.14.0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(interpreter_series_accepted("3.14", c.version), c.accepted);
  }
}

TEST(InterpreterCheck, RefusalTextNamesBothVersions) {
  for (const char* version : {"3.13.5", "3.140.1", "3.15.0"}) {
    SCOPED_TRACE(version);
    // The text is meaningful only for a refused version, so the refusal is established first.
    ASSERT_FALSE(interpreter_series_accepted("3.14", version));
    EXPECT_EQ(interpreter_mismatch_text("3.14", version),
              std::string("Python version mismatch: module was compiled for Python 3.14, but the "
                          "interpreter version is incompatible: ") +
                  version + ".");
  }
}

}  // namespace
}  // namespace quovix::py_live
