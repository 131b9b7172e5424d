#include "kevda/util/json_integer.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_value.h"

namespace kevda {
namespace {

using base::json::JsonValue;

JsonValue Parsed(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size()), 0) << text;
  return value;
}

// A number that does not fit the field leaves it alone instead of wrapping
// into another value; only integers are numbers here.
TEST(JsonIntegerTest, TakesOnlyIntegersThatFitTheField) {
  const struct {
    const char* text;
    bool int32_taken;
    int32_t int32_value;
    bool uint32_taken;
    uint32_t uint32_value;
  } cases[] = {
      {"0", true, 0, true, 0},
      {"2147483647", true, 2147483647, true, 2147483647u},
      {"-2147483648", true, -2147483647 - 1, false, 7},
      {"2147483648", false, 7, true, 2147483648u},
      {"4294967295", false, 7, true, 4294967295u},
      {"4294967296", false, 7, false, 7},
      {"-1", true, -1, false, 7},
      {"18446744073709551615", false, 7, false, 7},
      {"1.5", false, 7, false, 7},
      {"\"5\"", false, 7, false, 7},
      {"true", false, 7, false, 7},
      {"null", false, 7, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JsonValue value = Parsed(c.text);
    int32_t i32 = 7;
    EXPECT_EQ(TryGetJsonInteger(value, i32), c.int32_taken);
    EXPECT_EQ(i32, c.int32_value);
    uint32_t u32 = 7;
    EXPECT_EQ(TryGetJsonInteger(value, u32), c.uint32_taken);
    EXPECT_EQ(u32, c.uint32_value);
  }
  int64_t i64 = 7;
  EXPECT_TRUE(TryGetJsonInteger(Parsed("-9223372036854775808"), i64));
  EXPECT_EQ(i64, INT64_MIN);
}

}  // namespace
}  // namespace kevda
