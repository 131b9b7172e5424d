/*
 * Checks that Resources::Empty() answers a string lookup with an empty text, fails a value lookup
 * and carries an empty locale list.
 */
#include "kevda/framework/src/mvvm/resources/resources.h"

#include <gtest/gtest.h>

namespace kevda {
namespace {

TEST(ResourcesEmptyTest, EveryStringIsEmpty) {
  std::shared_ptr<Resources> resources = Resources::Empty();
  State<std::string> text = resources->GetString(0x7F010007);
  EXPECT_EQ(text.value(), "");
  ResourceValue value;
  EXPECT_FALSE(resources->GetValue(0x7F010007, &value));
  EXPECT_TRUE(resources->configuration().locales().Empty());
}

}  // namespace
}  // namespace kevda
