#pragma once
// The arguments of one control command: scope (instrument or venue), name=value pairs,
// a source label and a slippage bound, each wrong word answered with its own text; the
// scope suffix of replies; and the whole-number readers of the limits command.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quovix {
struct InstrumentTable;
}

namespace quovix::live {

struct ControlPlane;

inline constexpr std::size_t kControlSourceMax = 39;

struct ControlArgs {
  uint32_t instrument = 4294967295u;  // none
  uint8_t venue = 255;                // none
  int64_t max_slippage_bps = 0;       // 0: not given
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string source;
};

// Which flags a command takes; --instrument is always taken.
struct ControlFlags {
  bool venue = false;
  bool slippage = false;
  bool pairs = false;
  bool source = false;
};

// Fills args from words (the words after the command); empty on success, else the first
// error (fields set before it stay set). Later flags override earlier ones.
std::string parse_control_args(const ControlPlane& plane, std::span<const std::string_view> words,
                               ControlFlags flags, ControlArgs& args);

// " (instrument SYM)", " (every instrument)" or " (venue N)".
std::string scope_text(const InstrumentTable* table, uint32_t instrument, uint8_t venue);

// A whole number 0 or more taking the whole text. The 32-bit reader also refuses what
// the engine's signed 32-bit fields cannot hold. Empty on success.
std::string read_whole_number32(std::string_view text, int32_t& out);
std::string read_whole_number64(std::string_view text, int64_t& out);

}  // namespace quovix::live
