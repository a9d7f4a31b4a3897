#pragma once
// The text of a failed system call on a file, for set-up errors.

#include <string>
#include <string_view>

namespace quovix {

// what, a blank, the path, ": " and strerror(errno), e.g.
// "cannot open /dev/shm/x: No such file or directory". Reads errno, changes nothing.
std::string errno_text(std::string_view what, std::string_view path);

}  // namespace quovix
