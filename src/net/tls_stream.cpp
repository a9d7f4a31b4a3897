/*
 * Runs a TLS session over a lower stream that OpenSSL never touches. OpenSSL works on one half of
 * a BIO pair; pump() carries ciphertext from the lower stream into the other half, and flush()
 * carries it out. handshake(), read() and write() ask OpenSSL to go on, move the ciphertext it
 * wants, and return a blocked result when the lower stream can do no more, so that the caller
 * repeats the call later. handshake() has to complete first, as it alone finishes the TCP connect.
 * A failure inside TLS leaves its text in error_text_.
 */
#include "quovix/net/tls_stream.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "quovix/log/logger.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_error.hpp"
#include "quovix/net/tls_pipe.hpp"

namespace quovix::net {
namespace {

// Lets handshake() drop the connect step at compile time for a lower stream that has none.
template <class L>
concept HasConnectStep = requires(L& l) {
  l.finish_connect();
  l.fd;
  l.connecting;
};

// Literals are checked against the certificate's IP addresses and never sent as SNI.
bool is_ip_literal(const std::string& host) noexcept {
  if (host.size() >= 64) return false;
  unsigned char addr[16];
  return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

}  // namespace

template <class Lower>
TlsStream<Lower>::TlsStream(const TlsContext& context, std::string_view host, Lower lower)
    : lower_(std::move(lower)) {
  const bool client = !context.server();
  const bool insecure = client && context.insecure();
  if (client && !insecure && host.empty()) {
    throw std::runtime_error(
        "TLS client without a host: the server certificate can only be verified against a "
        "host name or address");
  }
  ssl_ = SSL_new(context.native());
  if (ssl_ == nullptr) throw_tls_error("SSL_new");
  BIO* internal = nullptr;
  if (BIO_new_bio_pair(&internal, kBioBufferBytes, &net_bio_, kBioBufferBytes) != 1) {
    // The destructor does not run when a constructor throws, so the session is freed by hand here
    // and before the later throw.
    SSL_free(ssl_);
    ssl_ = nullptr;
    net_bio_ = nullptr;
    throw_tls_error("BIO_new_bio_pair");
  }
  // The session now owns the internal half; net_bio_ stays with this object.
  SSL_set_bio(ssl_, internal, internal);
  if (!client) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  if (insecure) {
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    QUOVIX_LOG_WARN("TLS certificate verification is off for {}", host.empty() ? std::string_view("(no host)") : host);
  }
  if (host.empty()) return;
  const std::string name(host);  // OpenSSL wants it zero-terminated
  const bool literal = is_ip_literal(name);
  if (!insecure) {
    // Without this the chain would be checked, but not whom the certificate names.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    if (ok != 1) {
      free_session();
      throw_tls_error("X509_VERIFY_PARAM_set1_host");
    }
  }
  if (!literal) (void)SSL_set_tlsext_host_name(ssl_, name.c_str());
}

template <class Lower>
TlsStream<Lower>::~TlsStream() {
  free_session();
}

template <class Lower>
void TlsStream<Lower>::free_session() noexcept {
  SSL_free(ssl_);  // with it the internal half
  BIO_free(net_bio_);
  ssl_ = nullptr;
  net_bio_ = nullptr;
}

template <class Lower>
TlsStream<Lower>::TlsStream(TlsStream&& other) noexcept
    : lower_(std::move(other.lower_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      net_bio_(std::exchange(other.net_bio_, nullptr)),
      tcp_ready_(other.tcp_ready_),
      pending_plaintext_(other.pending_plaintext_) {
  std::memcpy(error_text_, other.error_text_, sizeof error_text_);
}

template <class Lower>
TlsStream<Lower>& TlsStream<Lower>::operator=(TlsStream&& other) noexcept {
  if (this != &other) {
    free_session();
    lower_ = std::move(other.lower_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    net_bio_ = std::exchange(other.net_bio_, nullptr);
    tcp_ready_ = other.tcp_ready_;
    pending_plaintext_ = other.pending_plaintext_;
    std::memcpy(error_text_, other.error_text_, sizeof error_text_);
  }
  return *this;
}

template <class Lower>
bool TlsStream<Lower>::handshake_complete() const noexcept {
  return ssl_ != nullptr && SSL_is_init_finished(ssl_) == 1;
}

// BIO_nwrite0 offers free space inside the BIO, the lower stream reads straight into it, and
// BIO_nwrite commits just the bytes that came. The space is contiguous only up to the end of the
// ring, so a second pass may fill the rest.
template <class Lower>
typename TlsStream<Lower>::Pump TlsStream<Lower>::pump() noexcept {
  Pump p;
  for (;;) {
    char* space = nullptr;
    const int room = BIO_nwrite0(net_bio_, &space);
    if (room <= 0) return p;
    const IoResult r = lower_.read(space, static_cast<std::size_t>(room));
    if (r.bytes > 0) {
      BIO_nwrite(net_bio_, &space, static_cast<int>(r.bytes));
      p.bytes += static_cast<std::size_t>(r.bytes);
    }
    if (r.failed()) {
      // Bytes already pumped are delivered first; the close shows on the next call.
      if (r.kind != NetError::closed || p.bytes == 0) p.result = r;
      return p;
    }
    // A short read means the lower stream is empty for now; another read would most likely just
    // block.
    if (r.would_block() || lower_.short_read) return p;
  }
}

// The mirror of pump(): only the bytes the lower stream took are removed, so the rest goes out in
// order on a later call. With 5000 bytes waiting and 3000 taken before a block, the result is
// write_blocked(3000) and 2000 stay.
template <class Lower>
IoResult TlsStream<Lower>::flush() noexcept {
  int64_t total = 0;
  for (;;) {
    char* block = nullptr;
    const int n = BIO_nread0(net_bio_, &block);
    if (n <= 0) return IoResult::of(total);
    IoResult r = lower_.write(block, static_cast<std::size_t>(n));
    if (r.bytes > 0) {
      BIO_nread(net_bio_, &block, static_cast<int>(r.bytes));
      total += r.bytes;
    }
    if (r.failed()) {
      // The lower stream reports a reset peer as closed, like one that shut down.
      r.bytes = total;
      return r;
    }
    if (r.want_write) return IoResult::write_blocked(total);
  }
}

template <class Lower>
IoResult TlsStream<Lower>::handshake() noexcept {
  if (!tcp_ready_) {
    if constexpr (HasConnectStep<Lower>) {
      if (lower_.fd < 0) return IoResult::fail(NetError::invalid_state);
      if (lower_.connecting) {
        const IoResult r = lower_.finish_connect();
        if (!r.complete()) return r;
      }
    }
    tcp_ready_ = true;
  }
  // SSL_get_error reads the thread's queue: an error left by other code must not pass
  // for this session's.
  ERR_clear_error();
  for (;;) {
    int ret = 1;
    // A finished session skips SSL_do_handshake and only flushes. Success is reported once the
    // last records have left; until then the result is write_blocked, and the repeated call comes
    // back through here.
    if (SSL_is_init_finished(ssl_) == 1 || (ret = SSL_do_handshake(ssl_)) == 1) {
      const IoResult f = flush();
      if (f.failed()) return f;
      return f.want_write ? IoResult::write_blocked() : IoResult{};
    }
    switch (SSL_get_error(ssl_, ret)) {
      case SSL_ERROR_WANT_READ: {
        // Send first: the peer cannot answer a flight it has not received.
        const IoResult f = flush();
        if (f.failed()) return f;
        const Pump p = pump();
        if (p.bytes > 0) continue;
        if (p.result.kind == NetError::closed) {
          // TCP ended before the handshake did: a truncated handshake, not a clean close.
          record_error("tls: unexpected eof");
          return IoResult::fail(NetError::tls);
        }
        if (p.result.failed()) return p.result;
        // want_write goes along when output is stuck too, so the caller can wait for both
        // directions.
        IoResult r = IoResult::read_blocked();
        r.want_write = f.want_write;
        return r;
      }
      case SSL_ERROR_WANT_WRITE: {
        const IoResult f = flush();
        if (f.failed()) return f;
        if (f.want_write) return IoResult::write_blocked();
        continue;  // the network half has room again
      }
      case SSL_ERROR_SYSCALL: {
        record_error("tls: unexpected eof");
        const IoResult f = flush();
        return f.failed() ? f : IoResult::fail(NetError::tls);
      }
      case SSL_ERROR_ZERO_RETURN: {
        const IoResult f = flush();
        return f.failed() ? f : IoResult::peer_closed();
      }
      default: {
        record_error("tls");
        const IoResult f = flush();  // the alert tells the peer why
        return f.failed() ? f : IoResult::fail(NetError::tls);
      }
    }
  }
}

template <class Lower>
IoResult TlsStream<Lower>::read(void* buf, std::size_t size) noexcept {
  if (size == 0) {
    (void)flush();
    return IoResult{};
  }
  ERR_clear_error();
  for (;;) {
    std::size_t n = 0;
    // Plaintext and ciphertext already held are used up first; the lower stream is read only when
    // OpenSSL asks for more.
    const int ret = SSL_read_ex(ssl_, buf, size, &n);
    if (ret == 1) {
      (void)flush();  // records the read produced (key updates, alerts) leave at once
      return IoResult::of(static_cast<int64_t>(n));
    }
    switch (SSL_get_error(ssl_, ret)) {
      case SSL_ERROR_WANT_READ: {
        const Pump p = pump();
        if (p.bytes > 0) continue;
        if (p.result.failed()) return p.result;
        return IoResult::read_blocked();
      }
      case SSL_ERROR_WANT_WRITE: {
        const IoResult f = flush();
        if (f.failed()) return f;
        if (f.want_write) return IoResult::write_blocked();
        continue;
      }
      case SSL_ERROR_SYSCALL:
        record_error("tls: unexpected eof");
        return IoResult::fail(NetError::tls);
      case SSL_ERROR_ZERO_RETURN:
        return IoResult::peer_closed();
      default:
        record_error("tls");
        return IoResult::fail(NetError::tls);
    }
  }
}

template <class Lower>
IoResult TlsStream<Lower>::write(const void* data, std::size_t len) noexcept {
  // An empty write serves to push out ciphertext left by an earlier blocked call.
  if (len == 0) {
    const IoResult f = flush();
    if (f.failed()) return f;
    return f.want_write ? IoResult::write_blocked() : IoResult{};
  }
  const char* bytes = static_cast<const char*>(data);
  // Counts plaintext OpenSSL has accepted, which may still sit as ciphertext in the BIO. After a
  // block the caller goes on from data + taken, and OpenSSL expects the same bytes again.
  int64_t taken = 0;
  const auto length = static_cast<int64_t>(len);
  ERR_clear_error();
  for (;;) {
    std::size_t n = 0;
    int cls = SSL_ERROR_NONE;
    const int ret = SSL_write_ex(ssl_, bytes + taken, len - static_cast<std::size_t>(taken), &n);
    if (ret == 1) {
      taken += static_cast<int64_t>(n);
      pending_plaintext_ = 0;
    } else {
      cls = SSL_get_error(ssl_, ret);
      // With len 40000 and taken 16384, 23616 bytes remain and the cap gives 16384.
      if (cls == SSL_ERROR_WANT_WRITE || cls == SSL_ERROR_WANT_READ) {
        // One record at most is held (partial writes), of at most a record's plaintext.
        pending_plaintext_ =
            std::min<std::size_t>(len - static_cast<std::size_t>(taken), SSL3_RT_MAX_PLAIN_LENGTH);
      }
      if (cls == SSL_ERROR_SYSCALL) {
        record_error("tls: unexpected eof");
      } else if (cls != SSL_ERROR_WANT_READ && cls != SSL_ERROR_WANT_WRITE && cls != SSL_ERROR_ZERO_RETURN) {
        record_error("tls");
      }
    }
    // Runs on every outcome, so that finished records and alerts leave; cls keeps the outcome, as
    // SSL_get_error has to be asked right after the call.
    IoResult f = flush();
    if (f.failed()) {
      f.bytes = taken;
      return f;
    }
    const bool blocked = f.want_write;
    switch (cls) {
      case SSL_ERROR_NONE:
        // Even with the lower stream blocked, more plaintext is accepted until the BIO is full.
        break;
      case SSL_ERROR_ZERO_RETURN:
        return IoResult::peer_closed(taken);
      case SSL_ERROR_WANT_READ:
        // write() does not pump; the input OpenSSL waits for arrives through read().
        return IoResult::read_blocked(taken);
      case SSL_ERROR_WANT_WRITE:
        if (blocked) return IoResult::write_blocked(taken);
        break;  // the socket took everything: the network half has room again
      default:
        return IoResult::fail(NetError::tls, 0, taken);
    }
    if (taken < length) continue;
    f = flush();
    if (f.failed()) {
      f.bytes = taken;
      return f;
    }
    // write_blocked(len) means all the plaintext was accepted and only ciphertext waits, so
    // sending the data again would duplicate it.
    return f.want_write ? IoResult::write_blocked(taken) : IoResult::of(taken);
  }
}

template <class Lower>
bool TlsStream<Lower>::drained() const noexcept {
  // Bytes can wait in three places: the lower stream, the decrypted rest of the current record,
  // and ciphertext in the BIO that OpenSSL has not taken yet. A caller may wait for new input only
  // when none of them holds any.
  return lower_.short_read && SSL_pending(ssl_) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl_)) == 0;
}

template <class Lower>
void TlsStream<Lower>::record_error(const char* text) noexcept {
  // The reason stays empty when the queue is, and then the given text stands alone unless
  // verification failed. Clearing the queue at the end keeps this error from being taken for a
  // later one.
  char reason[128] = {};
  if (const unsigned long e = ERR_peek_error(); e != 0) ERR_error_string_n(e, reason, sizeof reason);
  const long verify = ssl_ != nullptr ? SSL_get_verify_result(ssl_) : X509_V_OK;
  if (verify != X509_V_OK) {
    std::snprintf(error_text_, sizeof error_text_, "%s: %s (verify: %s)", text, reason,
                  X509_verify_cert_error_string(verify));
  } else if (reason[0] != '\0') {
    std::snprintf(error_text_, sizeof error_text_, "%s: %s", text, reason);
  } else {
    std::snprintf(error_text_, sizeof error_text_, "%s", text);
  }
  ERR_clear_error();
}

// The member bodies live in this .cpp, so each lower stream type needs its own line.
template class TlsStream<PlainStream>;
template class TlsStream<PipeStream>;

}  // namespace quovix::net
