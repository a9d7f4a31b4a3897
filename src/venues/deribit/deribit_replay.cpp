// The fill replay: the account's trades per currency and time window, booked once.
// (Being built.)

#include <cstdint>
#include <string>
#include <vector>

#include "deribit_account_side.hpp"
#include "quovix/venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit {

bool DeribitVenue::replay_fills(int64_t /*since*/) { return false; }

void DeribitVenue::seed_replay(int64_t /*start*/, std::vector<std::string> /*execution_ids*/) {}

void DeribitVenue::handle_executions_response(std::string_view /*text*/,
                                              const RpcHeader& /*header*/) noexcept {}

void DeribitVenue::tick_account(int64_t /*now*/) noexcept {}

void DeribitVenue::disconnect_account() noexcept {}

}  // namespace quovix::venues::deribit
