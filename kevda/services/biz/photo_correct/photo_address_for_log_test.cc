/*
 * Checks that the text after "?" or "#" is replaced by its length while the rest stays readable.
 */
#include "kevda/services/biz/photo_correct/photo_address_for_log.h"

#include <gtest/gtest.h>

namespace kevda {
namespace {

TEST(PhotoAddressForLogTest, TheQueryAndFragmentAreMasked) {
  // The count leaves out the mark itself: "sig=abc&exp=1" gives 13, and an empty query stays a
  // bare "?".
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://img.test/a/p.png", "https://img.test/a/p.png"},
      {"https://img.test/p.png?sig=abc&exp=1",
       "https://img.test/p.png?***(13)"},
      {"https://img.test/p.png#sig=abc", "https://img.test/p.png#***(7)"},
      {"https://img.test/p.png?", "https://img.test/p.png?"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PhotoAddressForLog(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kevda
