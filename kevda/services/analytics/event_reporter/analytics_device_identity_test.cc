// The analytics client's binding of the device-identity library against the
// library's variants.
#include "kevda/services/analytics/event_reporter/analytics_device_identity.h"

#include <gtest/gtest.h>

#include "kevda/services/analytics/event_reporter/analytics_peer_for_test.h"
#include "kevda/services/lorvid/lorvid_test_support_for_test.h"

namespace {

class LorvidSdkTest : public kevda::test::LorvidTestBase {
 protected:
  LorvidSdkTest() { LorvidSdkTestPeer::Reset(); }
  ~LorvidSdkTest() override { LorvidSdkTestPeer::Reset(); }
};

TEST_F(LorvidSdkTest, StartCodesAndTheIdentityTextTheyLeave) {
  const struct {
    const char* variant;
    int code;
  } cases[] = {{"", 3}, {"no_init", 5}, {"refuse", 6}, {"traced", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    LorvidSdkTestPeer::Reset();
    const std::string folder = Install(c.variant);
    EXPECT_EQ(LorvidSdk::Instance().Start("analytics key", folder.c_str()),
              c.code);
    EXPECT_EQ(LorvidSdk::Instance().IdentityText().size(),
              c.code == 0 ? 36u : 0u);
  }
  LorvidSdkTestPeer::Reset();
  EXPECT_EQ(LorvidSdk::Instance().Start("key", nullptr), 7);
}

TEST_F(LorvidSdkTest, SecondStartSucceedsWithoutStartingAgain) {
  const std::string folder = Install("traced");
  EXPECT_EQ(LorvidSdk::Instance().Start("key", folder.c_str()), 0);
  EXPECT_EQ(LorvidSdk::Instance().Start("key", folder.c_str()), 0);
  EXPECT_EQ(TraceCount("a1"), 1u);
  // The device-identity service's binding keeps its own start.
  EXPECT_EQ(TraceCount("a2"), 0u);
}

TEST_F(LorvidSdkTest, FailedRecordIsAskedAgainUntilItIsFilled) {
  const std::string folder = Install("b_fails_twice");
  ASSERT_EQ(LorvidSdk::Instance().Start("key", folder.c_str()), 0);
  EXPECT_EQ(LorvidSdk::Instance().IdentityText(), "");
  EXPECT_EQ(LorvidSdk::Instance().IdentityText(), "");
  const std::string id = LorvidSdk::Instance().IdentityText();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(LorvidSdk::Instance().IdentityText(), id);
  EXPECT_EQ(TraceCount("b"), 3u);
}

TEST_F(LorvidSdkTest, DefaultFolderIsKevdasOwn) {
  EXPECT_EQ(LorvidSdk::Instance().Start("key", ""), 0);
  EXPECT_EQ(LorvidSdk::Instance().IdentityText().size(), 36u);
}

}  // namespace
