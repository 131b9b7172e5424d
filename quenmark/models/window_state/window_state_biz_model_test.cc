#include "quenmark/models/window_state/window_state_biz_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/window_state/window_state_biz_service.h"
#include "quenmark/models/biz_model_env_for_test.h"

namespace tv {
namespace window_state_biz_model_test {
namespace {

using Env = test::BizModelEnvForTest;

class Recorder : public kevda::WindowStateBizServiceListener {
 public:
  void OnFocusWindowUpdate(const std::string& focus_window) override {
    heard.push_back(focus_window);
  }
  std::vector<std::string> heard;
};

TEST(WindowStateBizModelTest, FocusChangesReachTheService) {
  Env env;
  auto model = env.Make<WindowStateBizModel>("kWindowState");
  Recorder recorder;
  kevda::WindowStateBizService* service = kevda::QueryWindowStateBizService();
  ASSERT_NE(service, nullptr);
  RunOnMainLooperAndWait(FROM_HERE, [&] { service->AddListener(&recorder); });
  const struct {
    int method;
    const char* args;
    bool answer;
  } calls[] = {
      {1, R"({"window_name":"main"})", true},
      {2, R"({"window_name":"other"})", true},
      {2, R"({"window_name":"main"})", true},
      {1, R"({"window_name":"settings"})", true},
      {3, R"({"window_name":"settings"})", true},
      {1, R"({"window_name":""})", false},
      {1, R"({"window_name":3})", false},
      {2, R"({"window_name":""})", true},
      {3, "", true},
      // A name that is not text is refused by every method.
      {2, R"({"window_name":["main"]})", false},
      {3, R"({"window_name":7})", false},
      {4, R"({"window_name":"main"})", false},
  };
  for (const auto& c : calls)
    EXPECT_EQ(Env::Call(*model, c.method, c.args), c.answer) << c.args;
  RunOnMainLooperAndWait(FROM_HERE,
                         [&] { service->RemoveListener(&recorder); });
  EXPECT_EQ(recorder.heard,
            (std::vector<std::string>{"main", "", "settings", ""}));
  EXPECT_EQ(env.log().Count("invalid param."), 2u);
}

TEST(WindowStateBizModelTest, WithoutTheServiceCallsAreSkippedAndLogged) {
  kevda::test::LogCaptureForTest log;
  auto model = std::make_shared<WindowStateBizModel>();
  model->SetType("kWindowState");
  kevda::Variant args;
  args.Set("window_name", kevda::Variant("main"));
  for (int method : {1, 2, 3})
    EXPECT_TRUE(model->Call(method, &args, nullptr));
  EXPECT_EQ(log.Count("window state service not available"), 3u);
}

}  // namespace
}  // namespace window_state_biz_model_test
}  // namespace tv
