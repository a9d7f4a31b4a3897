// What the venue's error classes and rate-limit figures do to the venue.

#include "gate_links.hpp"
#include "gate_trade_side.hpp"

namespace quovix::venues::gate {

void GateUsdtVenue::apply_error_class(ErrorClass, std::string_view, std::string_view,
                                      int64_t) noexcept {}
void GateUsdtVenue::apply_rate_headers(const net::HttpResponse&) noexcept {}
void GateUsdtVenue::note_rest_reply(const net::HttpResponse&) noexcept {}

}  // namespace quovix::venues::gate
