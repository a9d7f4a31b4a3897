#pragma once
// The strong OpenSSL form of an HMAC-SHA256 signer, for baselines: one HMAC_CTX keyed once,
// re-armed for each message by HMAC_Init_ex with a null key, which keeps the key schedule
// (the padded key blocks are hashed once, not per message). Of OpenSSL 3's interfaces it is
// the fastest measured here: EVP_MAC_init with a null key re-arms the same state through the
// provider layer, a little slower; EVP_MAC_CTX_dup of a keyed template allocates a context
// per message and is about twice as slow.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace quovix::bench {

// HMAC_CTX is deprecated in OpenSSL 3 but still its cheapest keyed-once HMAC.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class OpenSslHmacCtx {
 public:
  explicit OpenSslHmacCtx(std::string_view key) : ctx_(HMAC_CTX_new()) {
    ok_ = ctx_ != nullptr &&
          HMAC_Init_ex(ctx_, key.data(), static_cast<int>(key.size()), EVP_sha256(), nullptr) == 1;
  }
  ~OpenSslHmacCtx() { HMAC_CTX_free(ctx_); }
  OpenSslHmacCtx(const OpenSslHmacCtx&) = delete;
  OpenSslHmacCtx& operator=(const OpenSslHmacCtx&) = delete;

  bool ok() const { return ok_; }

  // The MAC of message into mac (at least 32 bytes), its length into len; false on failure.
  bool sign(const unsigned char* message, std::size_t n, unsigned char* mac, unsigned int* len) {
    return HMAC_Init_ex(ctx_, nullptr, 0, nullptr, nullptr) == 1 &&
           HMAC_Update(ctx_, message, n) == 1 && HMAC_Final(ctx_, mac, len) == 1;
  }
  bool sign(std::string_view message, unsigned char* mac, unsigned int* len) {
    return sign(reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, len);
  }

 private:
  HMAC_CTX* ctx_;
  bool ok_ = false;
};

#pragma GCC diagnostic pop

// The baselines' two HMAC steps over a message: the one-shot HMAC() (the key scheduled on
// every call) and a context keyed once, re-armed per message.
struct OneShotHmac {
  std::string_view key;
  void operator()(const std::string& m, unsigned char* mac, unsigned int* len) const {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(m.data()), m.size(), mac, len);
  }
};
struct KeyedHmac {
  OpenSslHmacCtx* ctx;
  void operator()(const std::string& m, unsigned char* mac, unsigned int* len) const {
    if (!ctx->sign(m, mac, len)) *len = 0;
  }
};

}  // namespace quovix::bench
