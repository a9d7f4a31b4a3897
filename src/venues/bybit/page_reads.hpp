#pragma once
// What the Bybit page readers (open orders, executions) share: why a page was refused.
// The venue's log line carries the reason word; the text names what exactly was wrong.

#include <cstdint>
#include <string>
#include <string_view>

namespace quovix::venues::bybit {

enum class PageRefusal : uint8_t {
  None = 0,
  RetCode = 1,    // retCode missing, not an integer, or not 0
  Malformed = 2,  // not JSON, root not an object, no result.list array, a bad entry
};

// "retCode != 0", "malformed"; empty for None.
constexpr std::string_view page_refusal_reason(PageRefusal r) noexcept {
  switch (r) {
    case PageRefusal::RetCode: return "retCode != 0";
    case PageRefusal::Malformed: return "malformed";
    case PageRefusal::None: break;
  }
  return {};
}

struct PageVerdict {
  PageRefusal refusal = PageRefusal::None;
  std::string text;  // empty when the page was read, else "<label>: ..."
  bool ok() const noexcept { return refusal == PageRefusal::None; }
};

}  // namespace quovix::venues::bybit
