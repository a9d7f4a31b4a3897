#include "quovix/venues/text/decimal8.hpp"

namespace quovix::venues {

std::string decimal8_text(int64_t value) {
  char buf[kDecimal8MaxChars];
  return std::string(buf, format_decimal8(value, buf));
}

int64_t rescale_to_e8(int64_t value, int64_t scale) noexcept {
  if (scale == kFixedScale || scale < 1) return value;
  const __int128 r = static_cast<__int128>(value) * kFixedScale / scale;
  if (r > INT64_MAX) return INT64_MAX;
  if (r < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(r);
}

}  // namespace quovix::venues
