#pragma once
// The APIv4 signature of every private Gate REST request. The string signed is
//   method \n path \n query \n sha512_hex(body) \n timestamp
// with the query without its "?" (empty when there is none), the digest present even for
// an empty body and no trailing newline; the signature is its HMAC-SHA512 under the API
// secret, as 128 lowercase hex digits. The header lines are KEY, Timestamp and SIGN, then
// the JSON content type only when there is a body.
//
// The credentials never change after construction, so the venue thread and the session
// thread (start-up, kill switch) may sign at the same time.

#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/net/hmac.hpp"

namespace quovix::venues::gate {

class GateCredentials {
 public:
  // Keys the signer once and wipes api_secret (its characters zeroed, then cleared): no
  // copy of the secret outlives the constructor.
  GateCredentials(std::string_view api_key, std::string& api_secret) noexcept;
  GateCredentials(const GateCredentials&) = delete;
  GateCredentials& operator=(const GateCredentials&) = delete;

  const std::string& api_key() const noexcept { return api_key_; }
  const net::HmacSha512& mac() const noexcept { return mac_; }
  bool secret_empty() const noexcept { return secret_empty_; }
  // Key and secret both given: signed requests can be made.
  bool complete() const noexcept { return !api_key_.empty() && !secret_empty_; }

 private:
  std::string api_key_;
  net::HmacSha512 mac_;
  bool secret_empty_;
};

// One REST request being built: path is "/api/v4/futures/" + settle + the endpoint.
struct RestRequest {
  std::string_view method;  // "GET", "POST", "PUT" or "DELETE"
  std::string path;
  std::string query;  // without the leading "?"
  std::string body;   // JSON of a POST or PUT; empty otherwise
};

// path, or path + "?" + query.
std::string rest_target(const RestRequest& request);

// The header block, each line ending in CR LF, into out (cleared first, its capacity kept:
// once it has grown to a block's size, signing allocates nothing). False with out empty
// when a digest could not be computed, so the request is not built rather than sent with a
// signature that cannot be right. timestamp_s is whole seconds of venue time (truncated,
// never rounded). This is the form the venue thread signs with, one buffer kept per thread.
bool sign_headers(const GateCredentials& credentials, std::string_view method,
                  std::string_view path, std::string_view query, std::string_view body,
                  int64_t timestamp_s, std::string& out);

// The same block as a new string (empty on failure), for start-up code, where one
// allocation per request does not matter.
std::string sign_headers(const GateCredentials& credentials, std::string_view method,
                         std::string_view path, std::string_view query, std::string_view body,
                         int64_t timestamp_s);

}  // namespace quovix::venues::gate
