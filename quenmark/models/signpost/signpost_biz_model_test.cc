#include "quenmark/models/signpost/signpost_biz_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenmark/models/biz_model_env_for_test.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/signpost/signpost.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

class SignpostBizModelTest : public ::testing::Test {
 protected:
  SignpostBizModelTest() { model_ = env_.Make<SignpostBizModel>("kSignpost"); }

  Env env_;
  std::shared_ptr<SignpostBizModel> model_;
};

TEST_F(SignpostBizModelTest, PausingFiresEventTwoAndResumingNothing) {
  util::applifecycle::InitializeAppLifecycleManager();
  util::applifecycle::ReportAppResume();
  std::vector<std::string> heard;
  ASSERT_TRUE(model_->Subscribe(2, 1, [&](const Variant* payload) {
    heard.push_back(payload ? payload->ToString() : "null");
  }));
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_NE(heard[0].find("is_pause"), std::string::npos);
  // Released without UnInit, as the provider does: no call reaches it later.
  model_.reset();
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(SignpostBizModelTest, MethodsReachTheServiceAndCheckTheirKeys) {
  const struct {
    int method;
    const char* args;
    bool answer;
  } cases[] = {
      {1, R"({"x":1})", true},
      {2, "", true},
      {4, "{}", false},
      {5, R"({"category":"c","name":"n"})", false},
      {6, R"({"name":"n","code":1})", false},
      // A value of another type is refused, not read as false or 0.
      {4, R"({"enable":"yes"})", false},
      {5, R"({"category":"c","name":"n","code":"1"})", false},
      {5, R"({"category":"c","name":"n","code":-1})", false},
      {6, R"({"category":"c","name":7,"code":1})", false},
      {9, "{}", false},
      {0, "{}", false},
  };
  for (const auto& c : cases) {
    Variant result;
    EXPECT_EQ(Env::Call(*model_, c.method, c.args, &result), c.answer)
        << c.method << " " << c.args;
    EXPECT_TRUE(result.IsNull());
  }

  auto* data = util::signpost::SignpostData::GetInstance();
  const size_t open = data->OpenSections();
  ASSERT_TRUE(Env::Call(*model_, 4, R"({"enable":false})"));
  ASSERT_TRUE(Env::Call(*model_, 5, R"({"category":"c","name":"n","code":1})"));
  EXPECT_EQ(data->OpenSections(), open);
  Variant result;
  ASSERT_TRUE(Env::Call(*model_, 3, "", &result));
  EXPECT_FALSE(result.GetBoolean("enable", true));
  ASSERT_TRUE(Env::Call(*model_, 4, R"({"enable":true})"));
  ASSERT_TRUE(Env::Call(*model_, 5, R"({"category":"c","name":"n","code":1})"));
  EXPECT_EQ(data->OpenSections(), open + 1);
  ASSERT_TRUE(Env::Call(*model_, 6, R"({"category":"c","name":"n","code":1})"));
  EXPECT_EQ(data->OpenSections(), open);

  Variant first, second;
  ASSERT_TRUE(Env::Call(*model_, 7, "", &first));
  ASSERT_TRUE(Env::Call(*model_, 7, "", &second));
  EXPECT_EQ(first.GetUint64("process_create_time"),
            util::signpost::GetProcessCreateTime());
  EXPECT_EQ(first.GetUint64("process_create_time"),
            second.GetUint64("process_create_time"));
  ASSERT_TRUE(Env::Call(*model_, 8, "", &result));
  EXPECT_TRUE(result.Has("is_cold_startup"));
}

}  // namespace
}  // namespace tv
