#include "quenmark/models/text_picker/text_picker_biz_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

constexpr char kKey[] = "system_helper.text_picker.app_list";

class TextPickerBizModelTest : public ::testing::Test {
 protected:
  std::string Answer(TextPickerBizModel& model) {
    Variant result;
    EXPECT_TRUE(Env::Call(model, 1, "", &result));
    return base::json::VariantToJsonStr(result);
  }
  Env env_;
};

TEST_F(TextPickerBizModelTest, MethodOneAnswersTheConfiguredText) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  EXPECT_EQ(Answer(*model), R"({"app_list":""})");
  env_.remote().Set(kKey, Variant(std::string(R"({"black":[]})")));
  EXPECT_EQ(Answer(*model), R"({"app_list":"{\"black\":[]}"})");
  EXPECT_FALSE(Env::Call(*model, 2, ""));
}

// A caller that gives no result slot is a caller's fault: an error line.
TEST_F(TextPickerBizModelTest, MethodOneWithoutAResultSlotFails) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  EXPECT_FALSE(Env::Call(*model, 1, "", nullptr));
  const std::string text = env_.log().Text();
  const size_t at = text.find("result is null");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t line = text.rfind('\n', at);
  EXPECT_EQ(text.compare(line == std::string::npos ? 0 : line + 1, 3, "[E]"), 0)
      << text;
}

// The model has no asynchronous methods: a call is refused with a line and
// its callback let go, never called.
TEST_F(TextPickerBizModelTest, AsynchronousCallsAreRefused) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  bool called = false;
  EXPECT_FALSE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model->AsyncCall(
            1, nullptr, [&called](Variant&&) { called = true; }, nullptr);
      },
      true));
  ASSERT_TRUE(Env::RunMainLooper());
  EXPECT_FALSE(called);
  EXPECT_EQ(env_.log().Count("OnAsyncCall is not implemented"), 1u);
}

// A change fires event 1 once, from a later task: a subscriber never runs
// inside the configuration's own report. An empty text fires nothing.
TEST_F(TextPickerBizModelTest, ChangesFireOnceLaterAndEmptyTextsNever) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  std::vector<std::string> fired;
  model->Subscribe(1, 1, [&](const Variant* payload) {
    fired.push_back(payload->GetString("app_list"));
  });
  const struct {
    const char* value;
    std::vector<std::string> fired_after;
  } cases[] = {
      {"", {}},
      {"A", {"A"}},
      {"", {"A"}},
      {"B", {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.remote().Set(kKey, Variant(std::string(c.value)));
    const size_t before = fired.size();
    // Not inside the change notice itself (read on the main looper: the
    // posted event may run there as soon as this task ends).
    size_t during = 0;
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [&] {
      model->OnConfigChanged(kKey);
      during = fired.size();
    }));
    EXPECT_EQ(during, before);
    ASSERT_TRUE(Env::RunMainLooper());
    EXPECT_EQ(fired, c.fired_after);
  }
  // Another key is not the model's.
  model->OnConfigChanged("system_helper.other");
  ASSERT_TRUE(Env::RunMainLooper());
  EXPECT_EQ(fired.size(), 2u);
}

// The configuration service's own road: its listener is the model.
TEST_F(TextPickerBizModelTest, TheServicesReportReachesTheSubscribers) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  int fired = 0;
  model->Subscribe(1, 1, [&](const Variant*) { ++fired; });
  env_.remote().Set(kKey, Variant(std::string("C")));
  env_.remote().Fire(kKey, kKey);
  ASSERT_TRUE(Env::RunMainLooper());
  ASSERT_TRUE(Env::RunMainLooper());
  EXPECT_EQ(fired, 1);
}

// A model released before its posted event runs is not kept alive by it.
TEST_F(TextPickerBizModelTest, APendingEventDoesNotOutliveTheModel) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  std::weak_ptr<TextPickerBizModel> weak = model;
  env_.remote().Set(kKey, Variant(std::string("D")));
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [&] {
    model->OnConfigChanged(kKey);
    model->UnInit();
    model.reset();
  }));
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(Env::RunMainLooper());
}

TEST_F(TextPickerBizModelTest, WithoutTheConfigurationServiceTheListIsEmpty) {
  auto model = env_.Make<TextPickerBizModel>("kTextPicker");
  kevda::Runtime::ShutdownRuntime();
  Variant result;
  EXPECT_TRUE(model->Call(1, nullptr, &result));
  EXPECT_EQ(base::json::VariantToJsonStr(result), R"({"app_list":""})");
}

}  // namespace
}  // namespace tv
