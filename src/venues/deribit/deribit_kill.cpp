// The kill switch and the cancels after a lost private channel, over REST per instrument.
// (Being built.)

#include "deribit_account_side.hpp"

namespace quovix::venues::deribit {

bool DeribitVenue::cancel_all() { return false; }

void DeribitVenue::cancel_all_async() {}

}  // namespace quovix::venues::deribit
