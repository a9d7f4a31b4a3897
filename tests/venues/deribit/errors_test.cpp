// The Deribit error table: every listed code with its reason and class, the message rules
// for the others, and that a listed code is never read by its message.

#include "venues/deribit/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quovix::venues::deribit {
namespace {

using R = RejectReason;
using C = ErrorClass;

TEST(DeribitErrors, ListedCodes) {
  struct Row {
    std::initializer_list<int32_t> codes;
    R reason;
    C cls;
  };
  const Row rows[] = {
      {{-32700, -32602, -32601, -32600, -32000, 10000, 10013, 10014, 10015, 10016, 10017,
        10018, 10022, 10024, 10025, 10030, 10031, 10032, 10033, 10034, 10035, 10036, 10044,
        10045, 10046, 10048, 11029, 11030, 11035, 11036, 11037, 11038, 11039, 11041, 11043,
        11045, 11046, 11047, 11048, 11049, 11050, 11052, 11053, 11090, 11091, 11092, 11093,
        11095, 11096, 12000, 12001, 12002, 12003, 12004, 12100, 12998, 12999, 13000,
        13003, 13005, 13006, 13007, 13009, 13010, 13011, 13012, 13013, 13014, 13015, 13016,
        13017, 13018, 13666, 13777},
       R::VenueReject,
       C::none},
      {{0},
       R::None,
       C::none},
      {{9999, 10019, 11042, 12005, 13001, 13002, 13004, 13021, 13025, 13403},
       R::VenueReject,
       C::fatal},
      {{10001, 10040, 11031, 11094, 13008, 13028, 13888},
       R::VenueReject,
       C::unknown},
      {{10002},
       R::InvalidLot,
       C::none},
      {{10003},
       R::SelfTradePrevention,
       C::none},
      {{10004, 10010, 10029, 11008, 11044},
       R::VenueUnknownOrder,
       C::order_state},
      {{10005, 10006, 10007, 10008, 10011},
       R::PriceCollar,
       C::none},
      {{10009, 10039},
       R::InsufficientBalance,
       C::none},
      {{10012, 10020, 13019, 13020},
       R::InstrumentDisabled,
       C::instrument_rule},
      {{10021, 10027},
       R::InvalidLot,
       C::instrument_rule},
      {{10023, 10026, 10043},
       R::InvalidTick,
       C::none},
      {{10028, 10047},
       R::VenueRateLimit,
       C::rate_limited},
      {{10041, 10066, 11051, 13030, 13503},
       R::VenueReject,
       C::busy},
      {{11054},
       R::PostOnlyWouldCross,
       C::none},
  };
  for (const Row& row : rows) {
    for (const int32_t code : row.codes) {
      SCOPED_TRACE(code);
      // A listed code decides alone, whatever its message says.
      for (const char* message : {"", "too_many_requests", "POST_ONLY_REJECT"}) {
        const ErrorVerdict v = classify_error(code, message);
        EXPECT_EQ(v.reason, row.reason) << message;
        EXPECT_EQ(v.cls, row.cls) << message;
        EXPECT_TRUE(v.known) << message;
      }
    }
  }
}

TEST(DeribitErrors, OtherCodesByTheirMessage) {
  struct Case {
    int32_t code;
    const char* message;
    R reason;
    C cls;
    bool known = true;  // false: no documented code or text; a write so answered is unknown
  };
  const Case cases[] = {
      {10999, "too_many_requests", R::VenueRateLimit, C::rate_limited},
      {-1, "error: Too_Many_Requests (matching engine)", R::VenueRateLimit, C::rate_limited},
      {10999, "POST_ONLY_REJECT", R::PostOnlyWouldCross, C::none},
      {10999, "post_only_reject and too_many_requests", R::PostOnlyWouldCross, C::none},
      {10999, "too_many_requests, not_enough_funds", R::VenueRateLimit, C::rate_limited},
      {10999, "not_enough_funds", R::InsufficientBalance, C::none},
      {10999, "post_only_rejec", R::VenueReject, C::none, false},   // one short
      {10999, "too_many_request", R::VenueReject, C::none, false},  // one short
      {10999, "post only reject", R::VenueReject, C::none, false},
      {10999, "", R::VenueReject, C::none, false},
      {2147483647, "something else", R::VenueReject, C::none, false},
      {-2147483647 - 1, "not_enough_funds!", R::InsufficientBalance, C::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    const ErrorVerdict v = classify_error(c.code, c.message);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.cls, c.cls);
    EXPECT_EQ(v.known, c.known);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit
