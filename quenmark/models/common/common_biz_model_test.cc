#include "quenmark/models/common/common_biz_model.h"

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/zkv/zkv_biz_service.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "tavelin/generated/data_strings.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

class CommonBizModelTest : public ::testing::Test {
 protected:
  CommonBizModelTest() { model_ = env_.Make<CommonBizModel>("kCommon"); }
  ~CommonBizModelTest() override { SignOut(); }

  static DesktopConfigImpl* Store() {
    return static_cast<DesktopConfigImpl*>(DesktopConfig::GetInstance());
  }
  void SignIn() {
    Store()->OnUserLogin(R"({"user_id":"user-4711"})");
    ASSERT_TRUE(Env::RunMainLooper());
  }
  void SignOut() {
    Store()->OnUserLogout();
    ASSERT_TRUE(Env::RunMainLooper());
  }

  Env env_;
  std::shared_ptr<CommonBizModel> model_;
};

TEST_F(CommonBizModelTest, SwitchesFollowTheLoginTheStoreAndRegistration) {
  const struct {
    const char* what;
    bool signed_in;
    std::optional<bool> stored;
    bool registered;
    std::optional<bool> remote;
    bool enable;
  } cases[] = {
      {"out, nothing stored", false, std::nullopt, true, false, true},
      {"out, stored off", false, false, true, true, false},
      {"out, unregistered, stored off", false, false, false, true, false},
      {"out, unregistered, nothing stored", false, std::nullopt, false,
       std::nullopt, true},
      {"in, remote off", true, true, true, false, false},
      {"in, remote on", true, false, true, true, true},
      {"in, remote silent", true, false, true, std::nullopt, true},
      {"in, unregistered", true, true, false, true, false},
  };
  ASSERT_TRUE(Env::Call(*model_, 9, ""));
  const std::string store_path =
      DesktopConfig::GetInstance()->GetDatabaseDir() + "ability_switch";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "infra.platform.switch_" + std::to_string(n++);
    kevda::ZkvBizService* zkv = kevda::QueryZkvBizService();
    ASSERT_NE(zkv, nullptr);
    if (c.stored) {
      uint64_t handle = zkv->CreateZKV(store_path.c_str(), nullptr);
      ASSERT_NE(handle, 0u);
      zkv->ZKVSetBool(handle, key.c_str(), *c.stored);
    }
    if (c.remote)
      env_.remote().Set(key, Variant(*c.remote));
    if (c.signed_in)
      SignIn();
    else
      SignOut();
    const std::string args = R"({"key":")" + key + R"("})";
    if (c.registered) {
      ASSERT_TRUE(Env::Call(*model_, 10, args));
      env_.remote().Fire(key, key);
      ASSERT_TRUE(Env::RunMainLooper());
    }
    Variant result;
    ASSERT_TRUE(Env::Call(*model_, 11, args, &result));
    EXPECT_EQ(result.GetBoolean("enable", !c.enable), c.enable);
    // A value seen while signed in is what the next signed-out start reads.
    if (c.signed_in && c.registered) {
      SignOut();
      ASSERT_TRUE(Env::Call(*model_, 11, args, &result));
      EXPECT_EQ(result.GetBoolean("enable", !c.enable), c.enable);
    }
  }
  EXPECT_FALSE(Env::Call(*model_, 11, R"({"key":""})"));
  EXPECT_FALSE(Env::Call(*model_, 7, ""));
  EXPECT_FALSE(Env::Call(*model_, 12, ""));
}

TEST_F(CommonBizModelTest, ShellAutoHideSwitchIsOnForANewInstall) {
  const std::string args =
      R"({"key":"infra.platform.auto_lanch_hide_main_switch"})";
  ASSERT_TRUE(Env::Call(*model_, 9, ""));
  ASSERT_TRUE(Env::Call(*model_, 10, args));
  Variant result;
  ASSERT_TRUE(Env::Call(*model_, 11, args, &result));
  EXPECT_EQ(base::json::VariantToJsonStr(result), R"({"enable":true})");
}

// A login reported after the model is gone reaches nothing.
TEST_F(CommonBizModelTest, LoginAfterTheModelIsGoneIsDropped) {
  ASSERT_TRUE(Env::Call(*model_, 9, ""));
  model_.reset();
  SignIn();
  SignOut();
}

TEST_F(CommonBizModelTest, DataStringsPassButGuardedKeysAreRefused) {
  const std::string root = kevda::Config::Instance()->GetRootDataDir();
  kevda::CommonBizService* common = kevda::QueryCommonBizService();
  ASSERT_NE(common, nullptr);
  // What the platform set stays: an update key and origin of the page's
  // own would let it install its own package.
  common->SetDataString("dkey_update_public_key", "the build's key");
  common->SetDataString("dkey_ow_env", "https://updates.example");
  for (const auto& guarded : tavelin::data_strings::kGuardedKeys) {
    const std::string key = guarded.key;
    const std::string before = common->GetDataString(key);
    EXPECT_FALSE(
        Env::Call(*model_, 3, R"({"key":")" + key + R"(","value":"/tmp/x"})"))
        << key;
    EXPECT_EQ(common->GetDataString(key), before) << key;
  }
  EXPECT_EQ(common->GetDataString("dkey_update_public_key"), "the build's key");
  EXPECT_EQ(common->GetDataString("dkey_ow_env"), "https://updates.example");
  EXPECT_EQ(kevda::Config::Instance()->GetRootDataDir(), root);
  EXPECT_EQ(kevda::Config::Instance()->GetTempDir().find("/tmp/x"),
            std::string::npos);

  ASSERT_TRUE(
      Env::Call(*model_, 3, R"({"key":"dkey_user_id","value":"user-0815"})"));
  Variant result;
  ASSERT_TRUE(Env::Call(*model_, 4, R"({"key":"dkey_user_id"})", &result));
  EXPECT_EQ(result.GetString("value"), "user-0815");
  ASSERT_TRUE(Env::Call(*model_, 4, R"({"key":"never_set"})", &result));
  EXPECT_EQ(result.GetString("value", "x"), "");
  ASSERT_TRUE(Env::Call(*model_, 5, "", &result));
  EXPECT_EQ(result.GetString("value"), root + "Global/Logs/");
  EXPECT_EQ(env_.log().Text().find("user-0815"), std::string::npos);
}

// The desktop store asks method 4 from the shell's thread while the main
// looper runs other calls of the same model.
TEST_F(CommonBizModelTest, DirectReadsRaceNoMainLooperCalls) {
  std::thread reader([this] {
    for (int n = 0; n < 100; ++n) {
      Variant args;
      args.Set("key", Variant("dkey_channel_id"));
      Variant result;
      model_->Call(4, &args, &result);
    }
  });
  for (int n = 0; n < 100; ++n) {
    ASSERT_TRUE(
        Env::Call(*model_, 3, R"({"key":"dkey_channel_id","value":"beta"})"));
  }
  reader.join();
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// Before the stack runs, data strings wait in the model and reach the
// configuration object at the first call that finds the service.
TEST(CommonBizModelWithoutServiceTest, DataStringsWaitForTheService) {
  // The configuration object lasts the process: a repeated run starts from
  // what the last one flushed.
  kevda::Config::Instance()->SetStringConfig("dkey_pending_probe", "");
  auto model = std::make_shared<CommonBizModel>();
  model->SetType("kCommon");
  kevda::Variant args;
  args.Set("key", kevda::Variant("dkey_pending_probe"));
  args.Set("value", kevda::Variant("kept"));
  kevda::Variant result;
  {
    kevda::test::LogCaptureForTest log;
    EXPECT_TRUE(model->Call(3, &args, nullptr));
    EXPECT_TRUE(model->Call(4, &args, &result));
    EXPECT_EQ(result.GetString("value"), "kept");
    EXPECT_EQ(kevda::Config::Instance()->GetStringConfig("dkey_pending_probe"),
              "");
    EXPECT_TRUE(model->Call(6, nullptr, nullptr));
    EXPECT_FALSE(model->Call(5, nullptr, nullptr));
    EXPECT_TRUE(model->Call(5, nullptr, &result));
    EXPECT_EQ(log.Count("service maybe not init"), 1u);
  }
  Env env;
  EXPECT_TRUE(Env::Call(*model, 6, ""));
  EXPECT_EQ(kevda::Config::Instance()->GetStringConfig("dkey_pending_probe"),
            "kept");
}

}  // namespace
}  // namespace tv
