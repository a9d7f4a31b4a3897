#pragma once
// The operator's TLS check before a session: loads the CA certificates a live session
// would use, runs a handshake and a round trip between two in-memory endpoints, and checks
// that a client without the test certificate refuses the server.

#include <string>
#include <string_view>

#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_pipe.hpp"
#include "quovix/net/tls_stream.hpp"

namespace quovix::net {

using PipeTlsStream = TlsStream<PipeStream>;

struct SelfTestResult {
  std::string protocol;  // of the client session, e.g. "TLSv1.3"
  std::string cipher;    // negotiated suite, or empty
  CaLocations ca;        // the CA search at the start
};

// Throws std::runtime_error naming the failed step; touches no network and no file other
// than the CA files. The test identity is made afresh in memory at every run.
SelfTestResult run_tls_self_test();

// Advances client, then server, at most 64 times. Empty when both handshakes finished,
// else "client: ...", "server: ..." or "handshake did not finish in 64 steps".
std::string pump_tls_handshake(PipeTlsStream& client, PipeTlsStream& server);

// Writes 4 bytes on writer, then reads up to 16 rounds of 256 bytes on reader until 4
// bytes arrived; the bytes read. Throws on a write or read failure.
std::string tls_round_trip(PipeTlsStream& writer, PipeTlsStream& reader, std::string_view data);

// OpenSSL_version(OPENSSL_VERSION) of the linked library.
std::string_view tls_library_version() noexcept;

}  // namespace quovix::net
