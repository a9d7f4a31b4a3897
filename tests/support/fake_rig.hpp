#pragma once
// What a loopback exchange's own test drives it with: the fake, built plain or TLS from its
// options (set may change them first), and a BlockingHttp to its REST origin that trusts
// the fake's anchor over TLS.

#include <functional>
#include <optional>

#include "quovix/venues/rest/blocking_http.hpp"
#include "support/tls_test_util.hpp"

namespace quovix::test {

template <class Fake, class Options>
struct FakeRig {
  explicit FakeRig(bool tls_on, const std::function<void(Options&)>& set = {})
      : fake([&] {
          Options o;
          o.tls = tls_on;
          if (set) set(o);
          return o;
        }()),
        tls(tls_on) {
    venues::BlockingHttpOptions o;
    if (tls) o.ca_file = dir.write("ca.pem", Fake::ca_pem());
    http.emplace(fake.rest_url(), o);
  }

  TempDir dir;
  Fake fake;
  bool tls;
  std::optional<venues::BlockingHttp> http;
};

}  // namespace quovix::test
