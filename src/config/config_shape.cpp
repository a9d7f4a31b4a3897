// The nesting pre-scan of a configuration's text (config_shape.hpp). It reads only what
// decides depth: bare and quoted key parts joined by dots, [headers], and the braces and
// brackets of values; anything malformed is left for the parser to report.

#include "config_shape.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "quovix/config/config_error.hpp"

namespace quovix {
namespace {

bool is_bare(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+';
}

class ShapeScan {
 public:
  explicit ShapeScan(std::string_view text) : t_(text) {}

  void run() {
    while (i_ < t_.size()) step();
  }

 private:
  void step() {
    const char c = t_[i_];
    if (c == '\n') {
      ++line_;
      ++i_;
      end_run();
      last_key_parts_ = 0;
      line_start_ = true;
      return;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
      return;  // whitespace may sit around a key's dots
    }
    if (c == '#') {
      while (i_ < t_.size() && t_[i_] != '\n') ++i_;
      return;
    }
    const bool at_line_start = line_start_;
    line_start_ = false;
    if (c == '"' || c == '\'') {
      skip_string(c);
      part();
      return;
    }
    if (is_bare(c)) {
      while (i_ < t_.size() && is_bare(t_[i_])) ++i_;
      part();
      return;
    }
    if (c == '.') {
      ++i_;
      after_dot_ = true;
      return;
    }
    end_run();
    ++i_;
    switch (c) {
      case '[':
        if (at_line_start && stack_.empty()) {
          header_open_ = true;
          header_parts_ = 0;
          if (i_ < t_.size() && t_[i_] == '[') ++i_;
        } else {
          push(1);
        }
        break;
      case '{':
        push(last_key_parts_ + 1);
        break;
      case ']':
      case '}':
        if (header_open_) {
          header_open_ = false;
          if (i_ < t_.size() && t_[i_] == ']') ++i_;
        } else if (!stack_.empty()) {
          nesting_ -= stack_.back();
          stack_.pop_back();
        }
        break;
      case '=':
        break;
      default:
        last_key_parts_ = 0;
        break;
    }
  }

  // One part of a dotted run: a key part, or a value the parser will judge.
  void part() {
    run_ = after_dot_ ? run_ + 1 : 1;
    after_dot_ = false;
    if (run_ > kConfigMaxKeyParts) {
      throw ConfigError(
          fmt::format("line {}: a key has more than {} dotted parts", line_, kConfigMaxKeyParts), 0,
          0);
    }
    if (header_open_) header_parts_ = run_;
    check_depth(header_open_ ? 0 : run_);
  }

  void end_run() {
    if (run_ > 0) last_key_parts_ = run_;
    run_ = 0;
    after_dot_ = false;
  }

  void push(std::size_t depth) {
    stack_.push_back(depth);
    nesting_ += depth;
    last_key_parts_ = 0;
    check_depth(0);
  }

  void check_depth(std::size_t key_parts) const {
    if (header_parts_ + nesting_ + key_parts > kConfigMaxNesting) {
      throw ConfigError(fmt::format("line {}: tables and arrays nest deeper than {} levels", line_,
                                    kConfigMaxNesting),
                        0, 0);
    }
  }

  // From the opening quote past the closing one: basic strings take escapes, literal ones
  // do not; a tripled quote opens a multi-line string. A single-line string ends at the
  // line's end at the latest, where the parser will refuse it.
  void skip_string(char q) {
    const bool multi = tripled(q);
    i_ += multi ? 3 : 1;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\\' && q == '"') {
        if (i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++line_;
        i_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;
        ++line_;
      }
      if (c == q && (!multi || tripled(q))) {
        i_ += multi ? 3 : 1;
        // A closing run may hold up to two more quotes that belong to the text.
        while (multi && i_ < t_.size() && t_[i_] == q) ++i_;
        return;
      }
      ++i_;
    }
  }

  bool tripled(char q) const noexcept {
    return i_ + 2 < t_.size() && t_[i_] == q && t_[i_ + 1] == q && t_[i_ + 2] == q;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  uint64_t line_ = 1;
  bool line_start_ = true;
  bool after_dot_ = false;
  bool header_open_ = false;
  std::size_t run_ = 0;             // parts of the dotted run being read
  std::size_t last_key_parts_ = 0;  // parts of the run before an '=' on this line
  std::size_t header_parts_ = 0;    // parts of the [header] the lines below sit in
  std::size_t nesting_ = 0;         // sum of stack_
  std::vector<std::size_t> stack_;  // the depth each open '{' or '[' adds
};

}  // namespace

void check_config_shape(std::string_view text) { ShapeScan(text).run(); }

}  // namespace quovix
