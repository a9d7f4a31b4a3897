// The private frame handler: notifications into engine events, replies routed by id, the
// order replies. (Being built.)

#include <string_view>

#include "deribit_private_side.hpp"

namespace quovix::venues::deribit {

void DeribitVenue::on_private_text(std::string_view /*frame*/, int64_t /*recv_ns*/) noexcept {}

}  // namespace quovix::venues::deribit
