#include "kevda/util/number_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kevda {
namespace {

TEST(NumberStringTest, ShapeRuleAndSaturatingConversions) {
  const struct {
    std::string text;
    bool is_number;
    int32_t value32;
    int64_t value64;
  } cases[] = {
      {"", false, 0, 0},
      {" 1", false, 0, 0},
      {"1 ", false, 0, 0},
      {"+1", false, 0, 0},
      {"1e3", false, 0, 0},
      {"0x1A", false, 0, 0},
      {"1.2.3", false, 0, 0},
      {"1-2", false, 0, 0},
      {"--1", false, 0, 0},
      {std::string("1\0", 2), false, 0, 0},
      {"007", true, 7, 7},
      {"010", true, 10, 10},
      {"-0", true, 0, 0},
      {"3.", true, 3, 3},
      {"12.9", true, 12, 12},
      {"-12.9", true, -12, -12},
      {"-", true, 0, 0},
      {".", true, 0, 0},
      {"-.", true, 0, 0},
      {".5", true, 0, 0},
      {"-.5", true, 0, 0},
      {"2147483647", true, 2147483647, 2147483647},
      {"2147483648", true, 2147483647, 2147483648LL},
      {"-2147483648", true, INT32_MIN, -2147483648LL},
      {"-2147483649", true, INT32_MIN, -2147483649LL},
      {"9223372036854775807", true, INT32_MAX, INT64_MAX},
      {"99999999999999999999", true, INT32_MAX, INT64_MAX},
      {"-9223372036854775808", true, INT32_MIN, INT64_MIN},
      {"-99999999999999999999", true, INT32_MIN, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(IsNumberString(c.text), c.is_number);
    EXPECT_EQ(StringToInt32(c.text), c.value32);
    EXPECT_EQ(StringToInt64(c.text), c.value64);
  }
}

}  // namespace
}  // namespace kevda
