#include "venues/binance_usdm/reject_class.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quovix::venues::binance_usdm {
namespace {

// The venue's code table, one row per code: the packed result as the design lists it.
struct CodeRow {
  int32_t code;
  uint32_t packed;
};
constexpr CodeRow kCodeTable[] = {
    {-5024, 0x10003}, {-4401, 0x10003}, {-4400, 0x10003}, {-4189, 0x10003}, {-4141, 0x10003},
    {-4140, 0x10003}, {-4107, 0x10003}, {-4106, 0x10003}, {-4105, 0x10003}, {-4088, 0x10740},
    {-4087, 0x10003}, {-1122, 0x10003}, {-5029, 0x10006}, {-4164, 0x10006}, {-4131, 0x10008},
    {-4024, 0x10008}, {-4016, 0x10008}, {-4013, 0x10008}, {-4002, 0x10008}, {-4001, 0x10008},
    {-2025, 0x1000d}, {-5043, 0x10040}, {-5027, 0x10040}, {-5026, 0x10040}, {-5025, 0x10040},
    {-5021, 0x10040}, {-4118, 0x10040}, {-4062, 0x10040}, {-4015, 0x10040}, {-2026, 0x10040},
    {-2024, 0x10040}, {-2022, 0x10040}, {-2021, 0x10040}, {-2020, 0x10040}, {-1130, 0x10040},
    {-1121, 0x10040}, {-1117, 0x10040}, {-1116, 0x10040}, {-1115, 0x10040}, {-1106, 0x10040},
    {-1105, 0x10040}, {-1104, 0x10040}, {-1103, 0x10040}, {-1102, 0x10040}, {-1101, 0x10040},
    {-1100, 0x10040}, {-2010, 0x10040}, {-5022, 0x10041}, {-4051, 0x10042}, {-4050, 0x10042},
    {-2028, 0x10042}, {-2027, 0x10042}, {-2019, 0x10042}, {-2018, 0x10042}, {-2023, 0x10140},
    {-1016, 0x10740}, {-1008, 0x10243}, {-1001, 0x10840}, {-1000, 0x10840}, {-1015, 0x10243},
    {-1003, 0x10243}, {-5028, 0x10340}, {-1021, 0x10340}, {-4116, 0x10423}, {-1007, 0x10840},
    {-1006, 0x10840}, {-2013, 0x10444}, {-2011, 0x10444}, {-4014, 0x10504}, {-1111, 0x10504},
    {-4023, 0x10505}, {-4005, 0x10505}, {-4004, 0x10505}, {-4003, 0x10505}, {-4109, 0x10740},
    {-4061, 0x10740}, {-4060, 0x10740}, {-2017, 0x10740}, {-2015, 0x10740}, {-2014, 0x10740},
    {-1022, 0x10740}, {-1002, 0x10740}, {-4078, 0x10840}, {-2012, 0x10840}, {-1099, 0x10740},
    {-1011, 0x10740}, {-1004, 0x10040}, {-1005, 0x10040}, {-1010, 0x10040}, {-1013, 0x10040},
    {-1014, 0x10040}, {-1020, 0x10040}, {-1023, 0x10040}, {-1108, 0x10040}, {-1109, 0x10740},
    {-1110, 0x10040}, {-1112, 0x10040}, {-1113, 0x10040}, {-1114, 0x10040}, {-1118, 0x10040},
    {-1119, 0x10040}, {-1120, 0x10040}, {-1125, 0x10040}, {-1126, 0x10040}, {-1127, 0x10040},
    {-1128, 0x10040}, {-1136, 0x10040}, {-2016, 0x10040}, {-4000, 0x10040}, {-4006, 0x10040},
    {-4007, 0x10040}, {-4008, 0x10040}, {-4009, 0x10040}, {-4010, 0x10040}, {-4011, 0x10040},
    {-4012, 0x10040}, {-4017, 0x10040}, {-4018, 0x10040}, {-4019, 0x10040}, {-4020, 0x10040},
    {-4021, 0x10040}, {-4022, 0x10040}, {-4025, 0x10040}, {-4026, 0x10040}, {-4027, 0x10040},
    {-4028, 0x10040}, {-4029, 0x10040}, {-4030, 0x10040}, {-4031, 0x10040}, {-4032, 0x10040},
    {-4033, 0x10040}, {-4044, 0x10040}, {-4045, 0x10040}, {-4046, 0x10040}, {-4047, 0x10040},
    {-4048, 0x10040}, {-4049, 0x10040}, {-4052, 0x10040}, {-4053, 0x10040}, {-4054, 0x10040},
    {-4055, 0x10040}, {-4056, 0x10040}, {-4057, 0x10040}, {-4058, 0x10040}, {-4059, 0x10040},
    {-4063, 0x10040}, {-4064, 0x10040}, {-4065, 0x10040}, {-4066, 0x10040}, {-4067, 0x10040},
    {-4068, 0x10040}, {-4069, 0x10040}, {-4070, 0x10040}, {-4071, 0x10040}, {-4072, 0x10040},
    {-4073, 0x10040}, {-4074, 0x10040}, {-4075, 0x10040}, {-4076, 0x10040}, {-4077, 0x10040},
    {-4079, 0x10040}, {-4080, 0x10740}, {-4081, 0x10040}, {-4082, 0x10040}, {-4083, 0x10040},
    {-4084, 0x10040}, {-4085, 0x10040}, {-4086, 0x10040}, {-4104, 0x10040}, {-4114, 0x10040},
    {-4115, 0x10040}, {-4117, 0x10040}, {-4135, 0x10040}, {-4137, 0x10040}, {-4138, 0x10040},
    {-4139, 0x10040}, {-4142, 0x10040}, {-4144, 0x10040}, {-4161, 0x10040}, {-4165, 0x10040},
    {-4167, 0x10040}, {-4168, 0x10040}, {-4169, 0x10040}, {-4170, 0x10040}, {-4171, 0x10040},
    {-4172, 0x10040}, {-4183, 0x10040}, {-4184, 0x10040}, {-4192, 0x10740}, {-4202, 0x10040},
    {-4203, 0x10040}, {-4205, 0x10040}, {-4206, 0x10040}, {-4208, 0x10040}, {-4209, 0x10040},
    {-4210, 0x10040}, {-4211, 0x10040}, {-4402, 0x10740}, {-4403, 0x10040}, {-5037, 0x10040},
    {-5038, 0x10040}, {-5039, 0x10040}, {-5040, 0x10040}, {-5041, 0x10040},
};

TEST(UsdmRejectClassTest, EveryCodeOfTheTable) {
  std::set<int32_t> codes;
  for (const CodeRow& r : kCodeTable) {
    SCOPED_TRACE(r.code);
    codes.insert(r.code);
    EXPECT_EQ(classify_reject(r.code, "some other refusal text"), r.packed);
    EXPECT_TRUE(reject_known(classify_reject(r.code, {})));
  }
  EXPECT_EQ(codes.size(), 204u);
}

TEST(UsdmRejectClassTest, EveryOtherCodeIsAnUnknownVenueReject) {
  std::set<int32_t> listed;
  for (const CodeRow& r : kCodeTable) listed.insert(r.code);
  for (int32_t code = -6000; code <= 10; ++code) {
    if (listed.count(code) != 0) continue;
    ASSERT_EQ(classify_reject(code, "Order would immediately match and take."), 0x00040u) << code;
  }
  for (const int32_t code : {INT32_MIN, INT32_MAX, -32768, 32767, -70000}) {
    EXPECT_EQ(classify_reject(code, {}), 0x00040u) << code;
  }
}

TEST(UsdmRejectClassTest, PostOnlyTextsOfMinus2010) {
  struct Case {
    std::string message;
    uint32_t packed;
  };
  const Case cases[] = {
      {"Order would immediately match and take.", 0x10041},
      {"ORDER WOULD IMMEDIATELY MATCH AND TAKE.", 0x10041},
      {"Due to the order could not be executed as maker, the Post Only order will be rejected.",
       0x10041},
      {"immediately match", 0x10041},  // 17 bytes, the whole text
      {"executed As Maker", 0x10041},  // 17 bytes
      {"immediately matc", 0x10040},   // 16 bytes
      {"immediately_match", 0x10040},
      {"", 0x10040},
      {"Account has insufficient balance for requested action.", 0x10040},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_reject(-2010, c.message), c.packed);
  }
  EXPECT_EQ(classify_reject(-5022, ""), 0x10041u);
  EXPECT_EQ(classify_reject(-5022, "anything at all"), 0x10041u);
}

TEST(UsdmRejectClassTest, FieldsUnpackAsPacked) {
  const uint32_t p = classify_reject(-2013, "Order does not exist.");
  EXPECT_EQ(reject_reason_of(p), 68);
  EXPECT_EQ(reject_class_of(p), 4);
  EXPECT_TRUE(reject_known(p));
  EXPECT_EQ(p >> 17, 0u);
}

}  // namespace
}  // namespace quovix::venues::binance_usdm
