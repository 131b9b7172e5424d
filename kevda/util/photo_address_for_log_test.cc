#include "kevda/util/photo_address_for_log.h"

#include <gtest/gtest.h>

namespace kevda {
namespace {

TEST(PhotoAddressForLogTest, TheQueryFragmentAndLocalPathsAreMasked) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://img.test/a/p.png", "https://img.test/a/p.png"},
      {"https://img.test/p.png?sig=abc&exp=1",
       "https://img.test/p.png?***(13)"},
      {"https://img.test/p.png#sig=abc", "https://img.test/p.png#***(7)"},
      {"https://img.test/p.png?", "https://img.test/p.png?"},
      {"HTTP://img.test/p.png?sig=abc", "***(29)"},
      {"/home/ann/Pictures/q.png", "***(24).png"},
      {"file:///home/ann/q.jpeg?x", "***(25)"},
      {"C:\\Users\\ann\\q.png", "***(18).png"},
      {"/home/ann/q.png/../secret", "***(25)"},
      {"/home/ann/q.\nforged", "***(19)"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PhotoAddressForLog(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kevda
