// Reconcile rounds: the open orders and positions of every currency, the account
// summaries, the order shadows. (Being built.)

#include <cstdint>
#include <vector>

#include "deribit_account_side.hpp"
#include "quovix/venues/deribit/private_frame.hpp"

namespace quovix::venues::deribit {

void DeribitVenue::request_reconcile() {}

bool DeribitVenue::fetch_snapshot(uint64_t /*round*/) { return false; }

bool DeribitVenue::fetch_balances(uint64_t /*round*/) { return false; }

bool DeribitVenue::audit_fills() { return false; }

void DeribitVenue::list_shadows(std::vector<ShadowRef>& out) {
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    const OrderShadow& s = orders_.slot(i);
    if (s.used != 0) out.push_back(ShadowRef{s.key, s.mark_sequence});
  }
}

void DeribitVenue::drop_shadow(uint64_t client_order_id) {
  drop_order(orders_, labels_, client_order_id);
}

void DeribitVenue::handle_snapshot_reply(const PrivateFrameResult& /*reply*/,
                                         std::string_view /*text*/) noexcept {}

void DeribitVenue::handle_account_summaries(const PrivateFrameResult& /*reply*/,
                                            std::string_view /*text*/) noexcept {}

void DeribitVenue::on_private_lost() noexcept {}

}  // namespace quovix::venues::deribit
