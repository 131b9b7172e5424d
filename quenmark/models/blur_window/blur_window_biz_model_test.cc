#include "quenmark/models/blur_window/blur_window_biz_model.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "quenmark/models/biz_model_env_for_test.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

constexpr char kKey[] = "infra.platform.support_blur_window_switch";

class BlurWindowBizModelTest : public ::testing::Test {
 protected:
  ~BlurWindowBizModelTest() override { Report(false); }

  static void Report(bool signed_in) {
    auto* store = static_cast<DesktopConfigImpl*>(DesktopConfig::GetInstance());
    if (signed_in)
      store->OnUserLogin(R"({"user_id":"u"})");
    else
      store->OnUserLogout();
    // Without loopers the report was handled inline.
    if (base::threading::LooperThread::MainLooper()) {
      ASSERT_TRUE(Env::RunMainLooper());
    }
  }

  std::string StorePath() const {
    return DesktopConfig::GetInstance()->GetDatabaseDir() + "blur_windows";
  }

  Env env_;
};

TEST_F(BlurWindowBizModelTest, NewInstallAnswersOffAndMethodFourIsTrueHere) {
  auto model = env_.Make<BlurWindowBizModel>("kBlurWindow");
  Variant result;
  ASSERT_TRUE(Env::Call(*model, 3, "", &result));
  EXPECT_EQ(base::json::VariantToJsonStr(result), R"({"enable":false})");
  ASSERT_TRUE(Env::Call(*model, 4, "", &result));
  EXPECT_TRUE(result.GetBoolean("value"));
  EXPECT_FALSE(Env::Call(*model, 5, ""));
}

// Each refresh (method 1) while signed in or out, with what the remote
// configuration and the store hold; every refresh fires event 0.
TEST_F(BlurWindowBizModelTest, RefreshFollowsTheLoginTheRemoteAndTheStore) {
  const struct {
    const char* what;
    bool signed_in;
    std::optional<bool> remote;
    std::optional<bool> stored;
    bool enable;
    bool stored_after;
  } cases[] = {
      {"in, remote on", true, true, false, true, true},
      {"in, remote off", true, false, true, false, false},
      {"in, remote silent", true, std::nullopt, true, false, false},
      {"out, stored on", false, false, true, true, true},
      {"out, nothing stored", false, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kevda::ZkvBizService* zkv = kevda::QueryZkvBizService();
    const uint64_t handle = zkv->CreateZKV(StorePath().c_str(), nullptr);
    ASSERT_NE(handle, 0u);
    zkv->ZKVRemove(handle, "blur_window_enable");
    if (c.stored)
      zkv->ZKVSetBool(handle, "blur_window_enable", *c.stored);
    env_.remote().Set(kKey, c.remote ? Variant(*c.remote) : Variant());
    auto model = env_.Make<BlurWindowBizModel>("kBlurWindow");
    Report(c.signed_in);
    std::vector<bool> fired;
    model->Subscribe(0, 1, [&](const Variant* payload) {
      fired.push_back(payload->GetBoolean("enable"));
    });
    ASSERT_TRUE(Env::Call(*model, 1, ""));
    EXPECT_EQ(fired, std::vector<bool>{c.enable});
    if (c.signed_in) {
      EXPECT_EQ(zkv->ZKVGetBool(handle, "blur_window_enable", !c.stored_after),
                c.stored_after);
    }
    // A configuration change while signed in reaches it on the main looper.
    if (c.signed_in) {
      env_.remote().Set(kKey, Variant(!c.enable));
      env_.remote().Fire(kKey, kKey);
      ASSERT_TRUE(Env::RunMainLooper());
      EXPECT_EQ(fired.back(), !c.enable);
    }
    Report(false);
  }
}

// Without the configuration service a signed-in refresh keeps the value.
TEST_F(BlurWindowBizModelTest, RefreshWithoutTheConfigurationServiceIsSkipped) {
  auto model = env_.Make<BlurWindowBizModel>("kBlurWindow");
  Report(true);
  kevda::Runtime::ShutdownRuntime();
  Variant result;
  model->OnConfigChanged(kKey);
  EXPECT_TRUE(model->Call(3, nullptr, &result));
  EXPECT_FALSE(result.GetBoolean("enable", true));
  EXPECT_EQ(env_.log().Count("configuration service not available"), 1u);
}

}  // namespace
}  // namespace tv
