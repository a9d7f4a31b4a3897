#include "quovix/core/errno_text.hpp"

#include <cerrno>
#include <cstring>

namespace quovix {

std::string errno_text(std::string_view what, std::string_view path) {
  const int err = errno;  // the string operations below must not see a changed errno
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string out;
  out.reserve(what.size() + path.size() + 3 + std::strlen(text));
  out.append(what).append(" ").append(path).append(": ").append(text);
  return out;
}

}  // namespace quovix
