#include "quovix/venues/venue.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "quovix/config/instrument_table.hpp"

namespace quovix::venues {
namespace {

// The smallest venue: the slots every adapter must implement, nothing else.
class BareVenue : public Venue {
 public:
  VenueId id() const noexcept override { return VenueId{2}; }
  std::string_view name() const noexcept override { return name_; }
  VenueReadiness readiness() const noexcept override { return {}; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable&) override { return {}; }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter*,
              MsgRing*) override {}
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {}
  void drain_commands() override {}
  void send_commands(const OrderCommand* const*, uint32_t) override {}
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  VenueStatus read_status() const noexcept override { return {}; }

  void publish(const RateStatus& s) { publish_rate_status(s); }
  void sent() { count_order_sent(); }

 private:
  std::string name_ = "bare";
};

TEST(VenueTest, DefaultSlots) {
  BareVenue v;
  auto table = std::make_unique<InstrumentTable>();
  const auto fees = v.fetch_fees(*table);
  EXPECT_TRUE(fees.ok);
  EXPECT_TRUE(fees.value.empty());
  EXPECT_FALSE(v.start_refused());
  EXPECT_FALSE(v.request_private_channels());
  EXPECT_FALSE(v.replay_fills(1'700'000'000'000));
  EXPECT_FALSE(v.supports_fill_audit());
  bool called = false;
  EXPECT_FALSE(v.request_fill_audit(1, 2, [&](bool, std::vector<AuditFill>) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(v.transfer_account(), "");

  TransferRequest req;
  req.id = "qv300000001011";
  const TransferResult sub = v.submit_transfer(req);
  EXPECT_EQ(sub.state, TransferState::failed);
  EXPECT_EQ(sub.detail, "this connector has no internal transfers");
  const TransferResult q = v.query_transfer(req);
  EXPECT_EQ(q.state, TransferState::unknown);
  EXPECT_EQ(q.detail, "this connector has no internal transfers");
  EXPECT_EQ(to_string(sub.state), "failed");
  EXPECT_EQ(to_string(static_cast<TransferState>(9)), "?");
}

TEST(VenueTest, ReadinessPacksFiveBytesLowFirst) {
  VenueReadiness r;
  EXPECT_EQ(r.packed(), 0x100u);  // ready is always 1
  r.amends = 1;
  r.ws_orders = 1;
  r.private_stream = 0;
  r.transfers = 1;
  EXPECT_EQ(r.packed(), 0x01'00'01'01'01u);
}

TEST(VenueTest, OutcomeCarriesItsError) {
  const auto bad = VenueOutcome<std::vector<FeeRow>>::failure("exchangeInfo: HTTP 418");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error, "exchangeInfo: HTTP 418");
  const VenueOutcome<Nothing> good;
  EXPECT_TRUE(good);
}

// The base starts with the empty rate status; a publication is what any thread reads.
TEST(VenueTest, RateStatusPublication) {
  BareVenue v;
  RateStatus s = v.rate_status();
  EXPECT_EQ(s.published, 0);
  EXPECT_EQ(s.reserved, 9223372036854775807);
  EXPECT_EQ(s.weight.allowed, -1);
  v.sent();
  v.sent();
  EXPECT_EQ(v.orders_sent(), 2u);
  RateStatus p = empty_rate_status();
  p.published = 1;
  p.paused = 1;
  p.orders_sent = v.orders_sent();
  p.orders_10s = {10'000, 3, 100, 90};
  v.publish(p);
  s = v.rate_status();
  EXPECT_EQ(s.published, 1);
  EXPECT_EQ(s.paused, 1);
  EXPECT_EQ(s.orders_sent, 2u);
  EXPECT_EQ(s.orders_10s.allowed, 90);
  EXPECT_EQ(v.clock(), nullptr);
}

}  // namespace
}  // namespace quovix::venues
