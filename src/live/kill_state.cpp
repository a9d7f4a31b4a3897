#include "quovix/live/kill_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "quovix/core/clock.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/core/errno_text.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/live/session_files.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {
namespace {

constexpr uint8_t kMaxLossReason = static_cast<uint8_t>(KillReason::MaxLoss);

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next whitespace-separated token of text from pos, or empty at the end.
std::string_view next_token(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const std::size_t begin = pos;
  while (pos < text.size() && !is_space(text[pos])) ++pos;
  return text.substr(begin, pos - begin);
}

// A base-10 number at the start of value (a sign or a digit first; whatever follows the
// digits is ignored). False when there is none or it is out of range of [lo, hi].
template <class T>
bool leading_number(std::string_view value, T& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  if (i >= value.size() || value[i] < '0' || value[i] > '9') return false;
  // Magnitude in unsigned 64 bits with overflow detection.
  uint64_t mag = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(value[i] - '0');
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    mag = mag * 10 + d;
  }
  if constexpr (std::is_signed_v<T>) {
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (mag > limit) return false;
    out = negative ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  } else {
    // A negative count is out of range, not a huge count.
    if (negative && mag != 0) return false;
    if (mag > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(mag);
  }
  return true;
}

void print_line(std::string_view program, const std::string& text) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
               text.c_str());
}

}  // namespace

std::string kill_file_path(std::string_view kill_file, std::string_view journal_dir,
                           std::string_view name) {
  if (!kill_file.empty()) return std::string(kill_file);
  std::string path(journal_dir.empty() ? std::string_view(".") : journal_dir);
  path += '/';
  path += name;
  path += ".kill";
  return path;
}

std::string format_kill_state(const KillState& s) {
  char buf[256];
  const int n =
      std::snprintf(buf, sizeof buf,
                    "quovix-kill 1\nlatched %d\nreason %u\nrealized_raw %" PRId64
                    "\nfees_raw %" PRId64 "\nsessions %" PRIu64 "\nupdated_ns %" PRId64 "\n",
                    s.latched ? 1 : 0, static_cast<unsigned>(s.reason), s.realized_raw, s.fees_raw,
                    s.sessions, s.updated_ns);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string parse_kill_state(std::string_view text, std::string_view path, KillState& out) {
  KillState parsed;
  bool valid = false;
  std::size_t pos = 0;
  const std::string where = "kill state file " + std::string(path);
  for (;;) {
    const std::string_view key = next_token(text, pos);
    if (key.empty()) break;
    const std::string_view value = next_token(text, pos);
    if (value.empty()) break;  // a lone key at the end
    auto bad = [&](const char* conversion) {
      return where + ": bad value for '" + std::string(key) + "': " + conversion;
    };
    if (key == "quovix-kill") {
      valid = value == "1";
    } else if (key == "latched") {
      parsed.latched = value != "0";
    } else if (key == "reason") {
      uint64_t v = 0;
      if (!leading_number(value, v) || v > std::numeric_limits<unsigned long>::max()) {
        return bad("stoul");
      }
      parsed.reason = static_cast<uint8_t>(v);
    } else if (key == "realized_raw") {
      if (!leading_number(value, parsed.realized_raw)) return bad("stoll");
    } else if (key == "fees_raw") {
      if (!leading_number(value, parsed.fees_raw)) return bad("stoll");
    } else if (key == "sessions") {
      if (!leading_number(value, parsed.sessions)) return bad("stoull");
    } else if (key == "updated_ns") {
      if (!leading_number(value, parsed.updated_ns)) return bad("stoll");
    } else {
      return where + ": unknown key '" + std::string(key) + "'";
    }
  }
  if (!valid) return where + " is not a Quovix kill state file";
  out = parsed;
  return {};
}

int read_kill_state(KillReadContext& ctx, bool apply_clear) {
  if (ctx.dry_run) return 0;
  const std::string& path = ctx.path;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in the open below
  }
  if (apply_clear && ctx.clear_kill) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      print_line(ctx.program, errno_text("cannot remove kill state file", path));
      return 3;
    }
    QUOVIX_LOG_WARN("--clear-kill: {} removed; the whole [risk] max_loss budget is armed again",
                    path);
  }
  KillState parsed;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      print_line(ctx.program, errno_text("cannot stat kill state file", path));
      return 3;
    }
  } else {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
      print_line(ctx.program, errno_text("cannot read kill state file", path));
      return 3;
    }
    std::string text;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
      errno = err;
      print_line(ctx.program, errno_text("cannot read kill state file", path));
      return 3;
    }
    if (std::string error = parse_kill_state(text, path, parsed); !error.empty()) {
      print_line(ctx.program, error);
      return 3;
    }
  }
  if (ctx.state != nullptr) *ctx.state = parsed;
  if (parsed.latched && !(ctx.clear_kill && !apply_clear)) {
    const std::string_view reason = to_string(static_cast<KillReason>(parsed.reason));
    const double net = static_cast<double>(parsed.realized_raw - parsed.fees_raw) / 100000000.0;
    std::fprintf(stderr,
                 "%.*s: a %.*s kill switch is latched in %s (net PnL %.8f over %llu session(s)). "
                 "Check the positions, then clear it with --clear-kill or by removing the file; "
                 "that arms the whole [risk] max_loss budget again.\n",
                 static_cast<int>(ctx.program.size()), ctx.program.data(),
                 static_cast<int>(reason.size()), reason.data(), path.c_str(), net,
                 static_cast<unsigned long long>(parsed.sessions));
    return 6;
  }
  return 0;
}

bool write_kill_state(KillWriteContext& ctx, const EngineStatus& engine) {
  if (!ctx.holds_account || ctx.state == nullptr) return true;
  KillState& ks = *ctx.state;
  bool latched = ks.latched;
  uint8_t reason = ks.reason;
  if (engine.kill_reason == kMaxLossReason) {
    latched = true;
    reason = kMaxLossReason;
  }
  if (ctx.status != nullptr) {
    ctx.status->latched = latched;
    ctx.status->carried = ks.realized_raw - ks.fees_raw;
  }
  if (ctx.dry_run) return true;
  const int64_t realized = ks.realized_raw + engine.counters.realized;
  const int64_t fees = ks.fees_raw + engine.counters.fees;
  if (ctx.written && realized == ctx.last_realized && fees == ctx.last_fees &&
      latched == ctx.last_latched) {
    return true;
  }
  KillState next;
  next.latched = latched;
  next.reason = reason;
  next.realized_raw = realized;
  next.fees_raw = fees;
  next.sessions = ks.sessions;
  next.updated_ns = ctx.clock != nullptr ? ctx.clock() : wall_clock_ns();
  ctx.scratch = format_kill_state(next);
  std::string error = write_file_atomically(ctx.path, ctx.scratch.data(), ctx.scratch.size());
  if (!error.empty()) {
    // Not remembered as written: the next call tries again.
    if (!ctx.warned) {
      ctx.warned = true;
      QUOVIX_LOG_ERROR("cannot persist the kill state: {}", error);
    }
    return false;
  }
  ctx.written = true;
  ctx.last_latched = latched;
  ctx.last_reason = reason;
  ctx.last_sessions = ks.sessions;
  ctx.last_updated_ns = next.updated_ns;
  ctx.last_realized = realized;
  ctx.last_fees = fees;
  return true;
}

}  // namespace quovix::live
