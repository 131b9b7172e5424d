#include "quenmark/models/account/login_config_biz_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kevda/services/account/login_config_biz_service_impl.h"
#include "kevda/services/account/login_config_peer_for_test.h"
#include "kevda/services/common/common_config.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/data_collector/data_collector_biz_model.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

TEST(LoginConfigBizModelTest, MethodOneAnswersTheForcedTeam) {
  util::file::TempDirForTest dir;
  const std::string file = dir.Path("login.json");
  std::ofstream(file) << R"({"force_account_team_id": "t-9"})";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  kevda::LoginConfigBizServiceTestPeer::SetMachineOwner(::geteuid());
  kevda::Config::Instance()->SetStringConfig(kevda::kLoginPolicyMachineFileKey,
                                             file);
  Env env;
  auto model = env.Make<LoginConfigBizModel>("kLoginConfig");
  for (const char* args : {"", "{}", R"({"team": 1})"}) {
    SCOPED_TRACE(args);
    Variant result;
    EXPECT_TRUE(Env::Call(*model, 1, args, &result));
    EXPECT_EQ(result["team_id"].AsStr(), "t-9");
  }
  EXPECT_FALSE(Env::Call(*model, 2, ""));
  // The model has no asynchronous method: a call is taken and its callback
  // let go uncalled (the shell answers a page whose callback is let go).
  bool called = false;
  EXPECT_TRUE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model->AsyncCall(
            1, nullptr, [&called](Variant&&) { called = true; }, nullptr);
      },
      false));
  Env::RunMainLooper();
  EXPECT_FALSE(called);
  kevda::Config::Instance()->SetStringConfig(kevda::kLoginPolicyMachineFileKey,
                                             "");
  kevda::LoginConfigBizServiceTestPeer::SetMachineOwner(0);
}

TEST(DataCollectorBizModelTest, HasNoMethodsAndStartsTheCollector) {
  Env env;
  auto model = env.Make<DataCollectorBizModel>("kDataCollector");
  EXPECT_FALSE(Env::Call(*model, 1, ""));
  EXPECT_FALSE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model->AsyncCall(
            1, nullptr, [](Variant&&) {}, nullptr);
      },
      true));
  Env::RunMainLooper();
  EXPECT_GE(env.log().Count("[data_collection] InitDataCollector "), 1u);
  RunOnMainLooperAndWait(FROM_HERE, [&] { model->UnInit(); });
  Env::RunMainLooper();
  EXPECT_GE(env.log().Count("[data_collection] UnInitDataCollector."), 1u);
}

}  // namespace
}  // namespace tv
