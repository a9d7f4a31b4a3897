/*
 * Throws the oldest queued OpenSSL error as a std::runtime_error, prefixed with the given text,
 * and leaves the thread's error queue empty.
 */
#include "quovix/net/tls_error.hpp"

#include <openssl/err.h>

#include <stdexcept>
#include <string>

namespace quovix::net {

void throw_tls_error(std::string_view text) {
  char reason[256] = {};
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  ERR_clear_error();
  std::string message(text);
  message += ": ";
  message += reason;
  throw std::runtime_error(message);
}

}  // namespace quovix::net
