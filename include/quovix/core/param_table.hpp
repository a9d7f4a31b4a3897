#pragma once
// The strategy's parameter table: one descriptor per declared parameter, checked once on
// the host's thread, then read by the control plane (set, format, get, store by row) and
// by the engine (ParamField::store of update values into a parameter block).
//
// A parameter block holds, per parameter, an int (signed 64-bit), a double (binary64,
// optionally with a signed 64-bit 1e-8 fixed-point mirror) or a bool (one byte).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovix {

enum class ParamKind : uint8_t { Int = 0, Double = 1, Bool = 2 };

inline constexpr uint32_t kMaxParams = 128;

// One declared parameter; owns its two strings.
struct ParamDescriptor {
  std::string name;
  uint8_t kind = 0;  // a ParamKind; anything above 2 is refused by the table
  uint32_t offset = 0;
  int32_t raw_offset = -1;  // the double's 1e-8 mirror, -1 none
  double min_double = 0.0;
  bool has_min_double = false;
  double max_double = 0.0;
  bool has_max_double = false;
  int64_t min_int = 0;
  bool has_min_int = false;
  int64_t max_int = 0;
  bool has_max_int = false;
  double default_value = 0.0;
  std::string doc;
};

// Where one value lives in a parameter block.
struct ParamField {
  uint32_t offset = 0;
  int32_t raw_offset = -1;
  uint8_t kind = 0;

  // Writes an update's 8 raw bytes into block without any check: a double also refreshes
  // its mirror (0 when it does not fit 1e-8 fixed point), a bool becomes 0 or 1.
  // Engine thread, per applied update: no allocation.
  static void store(const ParamField& field, uint8_t* block, uint64_t raw) noexcept;
};

// x × 1e8, exact in decimal from x's shortest text, rounded half away from zero.
struct Fixed8Conversion {
  int64_t value = 0;
  bool fits = false;
};
Fixed8Conversion double_to_fixed8(double x) noexcept;

// prefix + "cannot parse '" + text + "' as " + kind name + suffix.
std::string describe_parse_error(std::string_view prefix, std::string_view text,
                                 const ParamDescriptor& descriptor, std::string_view suffix);

// The two words every accessor receives.
struct ParamAccess {
  const std::vector<ParamDescriptor>* descriptors = nullptr;
  uint8_t* block = nullptr;
};

using ParamSetFn = std::optional<std::string> (*)(ParamAccess ctx, std::string_view text);
using ParamFormatFn = std::string (*)(ParamAccess ctx);
using ParamGetFn = uint64_t (*)(ParamAccess ctx);
using ParamStoreFn = void (*)(ParamAccess ctx, uint64_t raw);

// The four entry points of one slot; slot i always works on descriptor i of its context.
struct ParamAccessorRow {
  ParamSetFn set;
  ParamFormatFn format;
  ParamGetFn get;
  ParamStoreFn store;
};
extern const std::array<ParamAccessorRow, kMaxParams> param_accessors;

struct ParamRow {
  const char* name = nullptr;
  uint8_t kind = 0;
  double default_value = 0.0;
  double min = 0.0;  // -inf when absent
  double max = 0.0;  // +inf when absent
  const char* doc = nullptr;
  ParamSetFn set = nullptr;
  ParamFormatFn format = nullptr;
  ParamGetFn get = nullptr;
  ParamStoreFn store = nullptr;
};

// Rows point into the descriptors and accessor contexts at the descriptor vector, so the
// table never moves: build it on the heap and hand it round by pointer.
class ParamTable {
 public:
  // Throws std::invalid_argument with the first problem of the declaration.
  ParamTable(std::vector<ParamDescriptor> descriptors, uint64_t param_bytes);
  ParamTable(const ParamTable&) = delete;
  ParamTable& operator=(const ParamTable&) = delete;

  uint64_t param_bytes() const noexcept { return param_bytes_; }
  uint32_t row_count() const noexcept { return row_count_; }
  const ParamRow& row(uint32_t i) const noexcept { return rows_[i]; }
  const std::vector<ParamDescriptor>& descriptors() const noexcept { return descriptors_; }
  // Exact, case-sensitive; -1 when no parameter has that name.
  int32_t find(std::string_view name) const noexcept;
  ParamAccess access(uint8_t* block) const noexcept { return {&descriptors_, block}; }

  // Parses text for descriptor i and, when it passes every check, stores it into block;
  // otherwise returns the error and leaves block unchanged. Never throws for bad text.
  static std::optional<std::string> set_from_text(const std::vector<ParamDescriptor>& descriptors,
                                                  uint32_t i, uint8_t* block,
                                                  std::string_view text);

 private:
  std::vector<ParamDescriptor> descriptors_;
  uint64_t param_bytes_ = 0;
  uint32_t row_count_ = 0;
  std::array<ParamRow, kMaxParams> rows_{};
};

// Shortest text that reads back to x, fixed or scientific whichever is shorter (fixed on
// a tie, exponent signed with at least two digits: 1e-05). The bounds of range errors and
// the format accessor of doubles use it.
std::string format_shortest(double x);

}  // namespace quovix
