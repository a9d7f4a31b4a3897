// The text line of one log record; runs on the writer thread only.

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "quovix/core/decimal.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/log/log_record.hpp"

namespace quovix {
namespace {

constexpr int64_t kLogNsPerSecond = 1'000'000'000;
// Every argument takes at least two bytes of the area, decimals at least nine.
constexpr std::size_t kMaxArgs = kLogArgBytes / 2;
constexpr std::size_t kMaxDecimals = kLogArgBytes / 9 + 1;
constexpr std::size_t kDecimalChars = 32;

std::string_view level_name(uint32_t level) noexcept {
  switch (level & 0xff) {
    case 0: return "TRACE";
    case 1: return "DEBUG";
    case 2: return "INFO";
    case 3: return "WARN";
    case 4: return "ERROR";
    case 5: return "OFF";
    default: return "?";
  }
}

std::string_view base_name(const char* path) noexcept {
  if (path == nullptr) return {};
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? std::string_view(path) : std::string_view(slash + 1);
}

// One format argument taken out of a format_arg_store: fmt keeps texts as views, so
// the characters must outlive the formatting.
template <class T>
fmt::basic_format_arg<fmt::format_context> to_arg(const T& v) {
  const auto store = fmt::make_format_args(v);
  return fmt::format_args(store).get(0);
}

}  // namespace

void LogRecord::format(std::string& line) const {
  const int64_t rem = time_ns % kLogNsPerSecond;
  const int64_t seconds = time_ns / kLogNsPerSecond - (rem < 0 ? 1 : 0);
  const int64_t nanos = rem < 0 ? rem + kLogNsPerSecond : rem;
  // "YYYY-MM-DDTHH:MM:SS" of the calendar text; our own nine digits follow.
  const auto stamp = format_utc_timestamp_ms(seconds * 1000);
  line.append(stamp.data(), 19);

  const char* fmt_text = site != nullptr ? site->fmt : "";
  fmt::memory_buffer out;
  fmt::format_to(fmt::appender(out), ".{:09}Z {:<5} [{}] {}:{} ", nanos,
                 level_name(site != nullptr ? site->level : 0xff), static_cast<uint32_t>(tid),
                 base_name(site != nullptr ? site->file : nullptr),
                 site != nullptr ? site->line : 0u);

  fmt::basic_format_arg<fmt::format_context> argv[kMaxArgs];
  char decimals[kMaxDecimals][kDecimalChars];
  int n = 0;
  std::size_t d = 0;
  std::size_t pos = 0;
  const std::size_t end = arg_bytes <= kLogArgBytes ? arg_bytes : kLogArgBytes;
  for (unsigned i = 0; i < argc && pos < end; ++i) {
    const auto tag = static_cast<LogArgTag>(args[pos]);
    if (tag == LogArgTag::text || tag == LogArgTag::text_alt) {
      if (pos + 2 > end) break;
      const std::size_t len = args[pos + 1];
      if (pos + 2 + len > end) break;
      argv[n++] = to_arg(fmt::string_view(reinterpret_cast<const char*>(args + pos + 2), len));
      pos += 2 + len;
      continue;
    }
    if (pos + 9 > end) break;
    unsigned char payload[8];
    std::memcpy(payload, args + pos + 1, 8);
    pos += 9;
    switch (tag) {
      case LogArgTag::int64: {
        int64_t v;
        std::memcpy(&v, payload, 8);
        argv[n++] = to_arg(v);
        break;
      }
      case LogArgTag::uint64: {
        uint64_t v;
        std::memcpy(&v, payload, 8);
        argv[n++] = to_arg(v);
        break;
      }
      case LogArgTag::float64: {
        double v;
        std::memcpy(&v, payload, 8);
        argv[n++] = to_arg(v);
        break;
      }
      case LogArgTag::boolean: {
        uint64_t v;
        std::memcpy(&v, payload, 8);
        argv[n++] = to_arg(v != 0);
        break;
      }
      case LogArgTag::character:
        argv[n++] = to_arg(static_cast<char>(payload[0]));
        break;
      case LogArgTag::price:
      case LogArgTag::qty:
      case LogArgTag::amount: {
        int64_t v;
        std::memcpy(&v, payload, 8);
        char* text = decimals[d++];
        const std::size_t len = format_decimal8(v, text);
        argv[n++] = to_arg(fmt::string_view(text, len));
        break;
      }
      default:  // none and unknown tags take no placeholder
        break;
    }
  }

  try {
    fmt::vformat_to(fmt::appender(out), fmt::string_view(fmt_text),
                    fmt::format_args(argv, n));
  } catch (const std::exception& e) {
    // Keep what was formatted before the error, then say what went wrong.
    fmt::format_to(fmt::appender(out), "<format error: {}> fmt=\"{}\"", e.what(), fmt_text);
  }
  out.push_back('\n');
  line.append(out.data(), out.size());
}

}  // namespace quovix
