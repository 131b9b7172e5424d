#include "kevda/util/string_to_uint64.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kevda {
namespace {

TEST(StringToUInt64Test, WholeTextMustBeANumber) {
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"0", 0},
      {"600", 600},
      {"007", 7},
      {"12.9", 12},
      {"12.", 12},
      {".5", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
      {"-5", 0},
      {"-0", 0},
      {"", 0},
      {".", 0},
      {"-", 0},
      {"1.2.3", 0},
      {"1-2", 0},
      {" 5", 0},
      {"5 ", 0},
      {"+5", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"abc", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringToUInt64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kevda
