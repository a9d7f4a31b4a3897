#include "venues/okx/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::venues::okx {
namespace {

using R = RejectReason;
using C = ErrorClass;

struct ErrCase {
  int32_t first;
  int32_t last;  // inclusive
  R reason;
  C cls;
};

// Every code the table knows, ranges as they are listed.
constexpr ErrCase kErrKnown[] = {
    {0, 0, R::None, C::none},
    // 1 and 2: the whole or part of a request failed, with no row to say which.
    {1, 2, R::VenueReject, C::unknown},
    {50001, 50001, R::VenueReject, C::unknown},
    {50004, 50005, R::VenueReject, C::unknown},
    {50007, 50008, R::VenueReject, C::fatal},
    {50009, 50009, R::VenueReject, C::fatal},
    {50011, 50011, R::VenueRateLimit, C::rate_limited},
    {50012, 50012, R::VenueReject, C::fatal},  // "Account status invalid"
    {50013, 50013, R::VenueReject, C::unknown},
    {50014, 50014, R::VenueReject, C::none},
    {50016, 50016, R::VenueReject, C::none},
    {50017, 50023, R::VenueReject, C::busy},
    {50026, 50026, R::VenueReject, C::unknown},
    {50027, 50027, R::VenueReject, C::fatal},
    {50029, 50029, R::VenueReject, C::fatal},
    {50036, 50036, R::VenueReject, C::clock},
    {50037, 50038, R::VenueReject, C::none},
    {50061, 50061, R::VenueRateLimit, C::rate_limited},
    {50071, 50071, R::DuplicateId, C::none},
    {50100, 50101, R::VenueReject, C::fatal},
    {50102, 50102, R::VenueReject, C::clock},
    {50103, 50107, R::VenueReject, C::fatal},
    {50110, 50111, R::VenueReject, C::fatal},
    {50112, 50112, R::VenueReject, C::clock},
    {50113, 50114, R::VenueReject, C::fatal},
    {50119, 50120, R::VenueReject, C::fatal},
    {50121, 50121, R::VenueReject, C::hard_stop},
    {51000, 51000, R::VenueReject, C::none},  // the message decides the reason
    {51001, 51001, R::InstrumentDisabled, C::filter_rule},
    {51004, 51004, R::MaxPosition, C::none},
    {51006, 51006, R::PriceCollar, C::none},
    {51007, 51007, R::InvalidLot, C::filter_rule},
    {51008, 51008, R::InsufficientBalance, C::none},
    {51009, 51009, R::VenueReject, C::fatal},
    {51010, 51010, R::VenueReject, C::fatal},
    {51016, 51016, R::DuplicateId, C::none},
    {51020, 51020, R::InvalidLot, C::filter_rule},
    {51024, 51024, R::VenueReject, C::fatal},
    {51063, 51063, R::VenueUnknownOrder, C::order_state},
    {51113, 51113, R::VenueRateLimit, C::rate_limited},
    {51121, 51121, R::InvalidLot, C::filter_rule},
    {51137, 51138, R::PriceCollar, C::none},
    {51169, 51169, R::MaxPosition, C::none},
    {51174, 51174, R::MaxOpenOrders, C::none},
    {51400, 51402, R::VenueUnknownOrder, C::order_state},
    {51503, 51503, R::VenueUnknownOrder, C::order_state},
    {51509, 51510, R::VenueUnknownOrder, C::order_state},
    {51511, 51511, R::PostOnlyWouldCross, C::none},
    {51513, 51513, R::VenueRateLimit, C::none},
    {51603, 51603, R::VenueUnknownOrder, C::order_state},
    // The account cannot take the product (KYC, risk control, KYC country, VIP tier, region).
    {51732, 51734, R::VenueReject, C::fatal},
    {51763, 51763, R::VenueReject, C::fatal},
    {51767, 51767, R::VenueRateLimit, C::rate_limited},  // "System maintenance, please retry"
    {51773, 51773, R::VenueReject, C::fatal},
    {51774, 51774, R::VenueRateLimit, C::rate_limited},  // under maintenance
    {59113, 59113, R::VenueReject, C::fatal},
    {60001, 60003, R::VenueReject, C::fatal},
    {60004, 60004, R::VenueReject, C::clock},
    {60005, 60005, R::VenueReject, C::fatal},
    {60006, 60006, R::VenueReject, C::clock},
    {60007, 60007, R::VenueReject, C::fatal},
    {60009, 60009, R::VenueReject, C::fatal},
    {60011, 60013, R::VenueReject, C::none},
    {60014, 60014, R::VenueRateLimit, C::rate_limited},
    {60016, 60016, R::VenueReject, C::unknown},
    {60018, 60018, R::VenueReject, C::none},
    {60024, 60024, R::VenueReject, C::fatal},
    {60032, 60032, R::VenueReject, C::fatal},
    {63999, 63999, R::VenueReject, C::unknown},
    {64003, 64003, R::VenueReject, C::none},
    {64007, 64007, R::VenueReject, C::busy},
};

// The venue's other documented refusals (ccxt 4.5.92's okx table, in the classes of order
// entry): known, reason VenueReject, class none.
constexpr int32_t kErrRefused[] = {50000, 50002, 50006, 50010, 50015, 50024, 50025, 50028, 50044,
    50062, 50108, 50109, 50115, 51002, 51003, 51005, 51011, 51012, 51014, 51015, 51017, 51018,
    51019, 51021, 51022, 51023, 51025, 51026, 51027, 51028, 51029, 51030, 51031, 51046, 51047,
    51051, 51072, 51073, 51074, 51090, 51091, 51092, 51093, 51094, 51095, 51096, 51098, 51099,
    51100, 51101, 51102, 51103, 51104, 51105, 51106, 51107, 51108, 51109, 51110, 51111, 51112,
    51115, 51116, 51117, 51118, 51119, 51120, 51122, 51124, 51125, 51126, 51127, 51128, 51129,
    51130, 51131, 51132, 51133, 51134, 51135, 51136, 51139, 51155, 51156, 51159, 51162, 51163,
    51166, 51185, 51201, 51202, 51203, 51204, 51205, 51250, 51251, 51252, 51253, 51254, 51255,
    51256, 51257, 51258, 51259, 51260, 51261, 51262, 51263, 51264, 51265, 51267, 51268, 51269,
    51270, 51271, 51272, 51273, 51274, 51275, 51276, 51277, 51278, 51279, 51280, 51321, 51322,
    51323, 51324, 51325, 51327, 51328, 51329, 51330, 51403, 51404, 51405, 51406, 51407, 51408,
    51409, 51410, 51500, 51501, 51502, 51506, 51508, 51600, 51601, 51602, 51735, 51736, 51764,
    51765, 51766, 51768, 51769, 51770, 51771, 51772, 54000, 54001, 54008, 54009, 54011, 54051,
    54072, 54073, 54074, 54094, 60008, 60010, 60015, 60017, 60019, 60020, 60021, 60022, 60023,
    60025, 60026, 60027, 60028, 60029, 60030, 60031, 64000, 64001, 64002, 64004, 64008};

const ErrCase* err_listed(int32_t code) {
  for (const ErrCase& c : kErrKnown) {
    if (code >= c.first && code <= c.last) return &c;
  }
  static ErrCase refused;
  for (const int32_t c : kErrRefused) {
    if (c == code) {
      refused = {c, c, R::VenueReject, C::none};
      return &refused;
    }
  }
  return nullptr;
}

void err_expect_unknown(int32_t code, std::string_view msg = "x") {
  SCOPED_TRACE(code);
  const uint32_t p = classify_error(code, msg);
  EXPECT_EQ(error_reason(p), R::VenueReject);
  EXPECT_EQ(error_class(p), C::none);
  EXPECT_FALSE(error_known(p));
  EXPECT_EQ(p, 64u);  // reason 64, class 0, known 0
}

TEST(OkxErrorsTest, EveryListedCodeHasItsReasonAndClass) {
  std::vector<ErrCase> all(std::begin(kErrKnown), std::end(kErrKnown));
  for (const int32_t code : kErrRefused) all.push_back(*err_listed(code));
  for (const ErrCase& c : all) {
    for (int32_t code = c.first; code <= c.last; ++code) {
      SCOPED_TRACE(code);
      // A message naming a price or a size must not move any code but 51000.
      for (const std::string_view msg : {"", "Parameter error"}) {
        const uint32_t p = classify_error(code, msg);
        EXPECT_EQ(error_reason(p), c.reason);
        EXPECT_EQ(error_class(p), c.cls);
        EXPECT_TRUE(error_known(p));
      }
      if (code != 51000) {
        EXPECT_EQ(error_reason(classify_error(code, "px sz")), c.reason);
      }
    }
  }
}

TEST(OkxErrorsTest, PackedLayoutIsReasonClassKnown) {
  // byte 0 reason, byte 1 class, byte 2 known, byte 3 zero.
  EXPECT_EQ(classify_error(0, ""), 0x01'00'00u);                       // None, none, known
  EXPECT_EQ(classify_error(50011, "Too Many Requests"), 0x01'02'43u);  // 67, 2
  EXPECT_EQ(classify_error(60014, "Requests too frequent"), 0x01'02'43u);
  EXPECT_EQ(classify_error(51513, ""), 0x01'00'43u);  // 67, class 0
  EXPECT_EQ(classify_error(50121, ""), 0x01'06'40u);  // 64, 6
  EXPECT_EQ(classify_error(50102, ""), 0x01'03'40u);  // 64, 3
  EXPECT_EQ(classify_error(51001, ""), 0x01'05'03u);  // InstrumentDisabled 3, 5
  EXPECT_EQ(classify_error(51603, ""), 0x01'04'44u);  // VenueUnknownOrder 68, 4
  EXPECT_EQ(classify_error(50113, ""), 0x01'07'40u);  // 64, 7
  EXPECT_EQ(classify_error(50013, ""), 0x01'08'40u);  // 64, 8
  EXPECT_EQ(classify_error(-1, ""), 0x00'00'40u);     // unknown
  // The accessors read only their own byte.
  EXPECT_EQ(error_reason(0xFF'07'44u), R::VenueUnknownOrder);
  EXPECT_EQ(error_class(0x00'07'FFu), C::fatal);
  EXPECT_TRUE(error_known(0x00'01'00'00u));
  EXPECT_FALSE(error_known(0xFF'00'FF'FFu));
}

TEST(OkxErrorsTest, ParameterErrorIsReadFromItsMessage) {
  struct Case {
    const char* msg;
    R reason;
  };
  const Case cases[] = {
      {"Parameter px error", R::InvalidTick},
      {"Parameter sz error", R::InvalidLot},
      {"SZ and PX", R::InvalidTick},  // px anywhere wins over sz
      {"PX then SZ", R::InvalidTick},
      {"Parameter pX error", R::InvalidTick},
      {"Parameter sZ error", R::InvalidLot},
      {"px", R::InvalidTick},
      {"xpx", R::InvalidTick},
      {"p", R::VenueReject},
      {"p x s z", R::VenueReject},
      {"", R::VenueReject},
      {"Parameter error", R::VenueReject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.msg + "'");
    const uint32_t p = classify_error(51000, c.msg);
    EXPECT_EQ(error_reason(p), c.reason);
    EXPECT_EQ(error_class(p), C::none);
    EXPECT_TRUE(error_known(p));
  }
  EXPECT_EQ(static_cast<uint8_t>(error_reason(classify_error(51000, "Parameter px error"))), 4);
  EXPECT_EQ(static_cast<uint8_t>(error_reason(classify_error(51000, "Parameter sz error"))), 5);
  EXPECT_EQ(static_cast<uint8_t>(error_reason(classify_error(51000, "p"))), 64);
  // The message is read only within its length.
  const std::string_view cut("sz px", 1);
  EXPECT_EQ(error_reason(classify_error(51000, cut)), R::VenueReject);
}

TEST(OkxErrorsTest, GapsBetweenTheAuthenticationAndLoginCodesAreUnknown) {
  for (const int32_t code : {50116, 50117, 50118}) err_expect_unknown(code);
  int unknown = 0;
  for (int32_t code = 50100; code <= 50121; ++code) unknown += err_listed(code) == nullptr;
  EXPECT_EQ(unknown, 3);
  unknown = 0;
  for (int32_t code = 60007; code <= 60032; ++code) unknown += err_listed(code) == nullptr;
  EXPECT_EQ(unknown, 0);
}

TEST(OkxErrorsTest, EveryOtherCodeIsAnUnknownVenueReject) {
  err_expect_unknown(-1);
  err_expect_unknown(-50011);
  err_expect_unknown(std::numeric_limits<int32_t>::min());
  err_expect_unknown(std::numeric_limits<int32_t>::max());
  err_expect_unknown(3);
  err_expect_unknown(64999);
  err_expect_unknown(51000 + 65536);  // no truncation to 16 bits
  // A sweep over every five-digit code, so that no range reaches past its last code.
  int listed = 0;
  for (int32_t code = 0; code <= 99999; ++code) {
    if (err_listed(code) != nullptr) {
      ++listed;
      EXPECT_TRUE(error_known(classify_error(code, ""))) << code;
      continue;
    }
    const uint32_t p = classify_error(code, "px");
    if (p != 64u) {
      ADD_FAILURE() << "code " << code << " packed " << p;
    }
  }
  EXPECT_EQ(listed, 289);
}

}  // namespace
}  // namespace quovix::venues::okx
