// The Deribit error table: every listed code with its reason and class, the message rules
// for the others, and that a listed code is never read by its message.

#include "quovix/venues/deribit/errors.hpp"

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
      {{0}, R::None, C::none},
      {{10000, 11029, 11043, 11049, 11050, 13009, 13666, 13777, -32000, -32600, -32601, -32602,
        -32700},
       R::VenueReject,
       C::none},
      {{10002}, R::InvalidLot, C::none},
      {{10003}, R::SelfTradePrevention, C::none},
      {{10004}, R::VenueUnknownOrder, C::order_state},
      {{10005, 10006, 10007, 10011}, R::PriceCollar, C::none},
      {{10009, 10039}, R::InsufficientBalance, C::none},
      {{10010, 10029, 11008, 11044}, R::VenueUnknownOrder, C::none},
      {{10012, 10020, 13019, 13020}, R::InstrumentDisabled, C::instrument_rule},
      {{10019, 10040, 10041, 10047, 10066, 11051, 11094, 13028, 13030, 13503},
       R::VenueReject,
       C::busy},
      {{10021, 10027}, R::InvalidLot, C::instrument_rule},
      {{10023, 10026, 10043}, R::InvalidTick, C::none},
      {{10028}, R::VenueRateLimit, C::rate_limited},
      {{11042, 13004, 13021, 13403}, R::VenueReject, C::fatal},
      {{11054}, R::PostOnlyWouldCross, C::none},
      {{13888}, R::VenueReject, C::order_state},
  };
  for (const Row& row : rows) {
    for (const int32_t code : row.codes) {
      SCOPED_TRACE(code);
      // A listed code decides alone, whatever its message says.
      for (const char* message : {"", "too_many_requests", "POST_ONLY_REJECT"}) {
        const ErrorVerdict v = classify_error(code, message);
        EXPECT_EQ(v.reason, row.reason) << message;
        EXPECT_EQ(v.cls, row.cls) << message;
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
  };
  const Case cases[] = {
      {10001, "too_many_requests", R::VenueRateLimit, C::rate_limited},
      {-1, "error: Too_Many_Requests (matching engine)", R::VenueRateLimit, C::rate_limited},
      {10001, "POST_ONLY_REJECT", R::PostOnlyWouldCross, C::none},
      {10001, "post_only_reject and too_many_requests", R::PostOnlyWouldCross, C::none},
      {10001, "too_many_requests, not_enough_funds", R::VenueRateLimit, C::rate_limited},
      {10001, "not_enough_funds", R::InsufficientBalance, C::none},
      {10001, "post_only_rejec", R::VenueReject, C::none},   // one short
      {10001, "too_many_request", R::VenueReject, C::none},  // one short
      {10001, "post only reject", R::VenueReject, C::none},
      {10001, "", R::VenueReject, C::none},
      {2147483647, "something else", R::VenueReject, C::none},
      {-2147483647 - 1, "not_enough_funds!", R::InsufficientBalance, C::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    const ErrorVerdict v = classify_error(c.code, c.message);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.cls, c.cls);
  }
}

}  // namespace
}  // namespace quovix::venues::deribit
